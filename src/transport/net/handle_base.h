#ifndef REDEZUR_TRANSPORT_NET_HANDLE_BASE_H
#define REDEZUR_TRANSPORT_NET_HANDLE_BASE_H

// One-argument handler interface: the receiver of messages or events handed
// over by pointer. The pointed-to record lives only for the call.
template <typename T>
class HandleBaseOneParamWithReturnVoid {
 public:
  virtual ~HandleBaseOneParamWithReturnVoid() = default;
  virtual void Handle(T* value) = 0;
};

#endif  // REDEZUR_TRANSPORT_NET_HANDLE_BASE_H
