#include "kevoproxy/ledger/store.h"
