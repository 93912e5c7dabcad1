#pragma once

#include "common.hpp"
#include "global.hpp"
#include "configuration.hpp"
#include "candidate.hpp"
#include "description.hpp"
#include "channel.hpp"
#include "websocket.hpp"
