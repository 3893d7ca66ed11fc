// Former name of the function declarations: see pyglue/functions.hpp.
#pragma once

#include "pyglue/functions.hpp"
