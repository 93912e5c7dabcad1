#pragma once

#include "common.hpp"
#include "global.hpp"
#include "channel.hpp"
#include "datachannel.hpp"
#include "reliability.hpp"
#include "websocket.hpp"
