#include "kevoproxy/transform/prune.h"

#include "kevoproxy/config/settings.h"
#include "kevoproxy/digest/dispatch.h"
#include "kevoproxy/store/archive.h"
#include "kevoproxy/store/savings.h"
#include "kevoproxy/server/handler.h"
// #include "kevoproxy/server/relay.h"
