#pragma once
// Umbrella header, as the real library's.
#include "candidate.hpp"
#include "common.hpp"
#include "configuration.hpp"
#include "description.hpp"
#include "frameinfo.hpp"
#include "global.hpp"
#include "mediahandler.hpp"
#include "message.hpp"
#include "peerconnection.hpp"
#include "track.hpp"
