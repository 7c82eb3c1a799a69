// Room broadcast: delivery of chat lines to the other members of a room.
#pragma once

#include "rooms.h"
