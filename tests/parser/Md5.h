// The tests' one MD5 is common/Md5.h; this name still leads to it.
#pragma once

#include "common/Md5.h"
