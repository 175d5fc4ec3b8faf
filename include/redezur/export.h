#ifndef REDEZUR_EXPORT_H
#define REDEZUR_EXPORT_H

// The shared library is built with hidden default visibility; only what is
// marked here is part of its ABI.
#if defined(__GNUC__) || defined(__clang__)
#define REDEZUR_EXPORT __attribute__((visibility("default")))
#else
#define REDEZUR_EXPORT
#endif

#endif  // REDEZUR_EXPORT_H
