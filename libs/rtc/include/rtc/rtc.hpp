#pragma once
// Umbrella header, as the real library's.
#include "common.hpp"
#include "configuration.hpp"
#include "frameinfo.hpp"
#include "global.hpp"
#include "mediahandler.hpp"
#include "message.hpp"
