#include "broadcast.h"
