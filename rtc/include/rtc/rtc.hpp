#pragma once

#include "common.hpp"
#include "global.hpp"
#include "channel.hpp"
#include "websocket.hpp"
#include "message.hpp"
#include "mediahandler.hpp"
#include "rtppacketizationconfig.hpp"
#include "rtppacketizer.hpp"
#include "rtcpsrreporter.hpp"
#include "rtcpnackresponder.hpp"
#include "rtcpreceivingsession.hpp"
