#include "kevoproxy/transform/chat.h"
#include "kevoproxy/reply/usage_meter.h"
#  include <kevoproxy/reply/chain.h>
