#include "kevoproxy/newlayer/store.h"
