#pragma once

#include "common.hpp"
#include "global.hpp"
#include "channel.hpp"
#include "websocket.hpp"
