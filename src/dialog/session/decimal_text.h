#ifndef REDEZUR_DIALOG_SESSION_DECIMAL_TEXT_H
#define REDEZUR_DIALOG_SESSION_DECIMAL_TEXT_H

namespace redezur {

// A decimal integer read the way atoi reads it (leading blanks, a sign,
// digits up to the first other character, 0 without any), clamped to the int
// range instead of overflowing. The integer parameters of the dialog layer
// are read with it.
int ReadClampedInt(const char* text);

}  // namespace redezur

#endif  // REDEZUR_DIALOG_SESSION_DECIMAL_TEXT_H
