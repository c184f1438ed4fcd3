#pragma once
#include <string>

#include "kevoproxy/json/detail.h"
#include "kevoproxy/util/utf8.h"
#include "kevoproxy/net/url.h"
