#!/usr/bin/python3
"""Independent reference for the token request's signature.

usage: http_token_signature.py SECRET QUERY

QUERY is a signed query as sent (form-encoded pairs, Signature among them).
Prints the canonical query and the signature computed here from the other
pairs, and the signature that was sent, decoded.
"""
import base64
import hashlib
import hmac
import sys
import urllib.parse


def enc(text):
    return urllib.parse.quote(text, safe="-_.~")


def main():
    secret, query = sys.argv[1], sys.argv[2]
    pairs = [p.split("=", 1) for p in query.split("&")]
    decoded = [(urllib.parse.unquote_plus(k), urllib.parse.unquote_plus(v)) for k, v in pairs]
    sent = dict(decoded).get("Signature", "")
    params = sorted((k, v) for k, v in decoded if k != "Signature")
    canonical = "&".join(enc(k) + "=" + enc(v) for k, v in params)
    to_sign = "GET&" + enc("/") + "&" + enc(canonical)
    digest = hmac.new((secret + "&").encode(), to_sign.encode(), hashlib.sha1).digest()
    print("CANONICAL " + canonical)
    print("SIGNATURE " + base64.b64encode(digest).decode())
    print("SENT " + sent)


if __name__ == "__main__":
    main()
