// The endpoint client lives with the audio devices (platform/dsound), whose
// endpoint back end uses it too.
#pragma once

#include "platform/dsound/audio_endpoint_client.h"
