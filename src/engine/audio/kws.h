#ifndef REDEZUR_ENGINE_AUDIO_KWS_H
#define REDEZUR_ENGINE_AUDIO_KWS_H

// The audio engine's handle on the local keyword spotter is the spotting
// service's own interface.
#include "common/engine_core/kws/kws.h"

#endif  // REDEZUR_ENGINE_AUDIO_KWS_H
