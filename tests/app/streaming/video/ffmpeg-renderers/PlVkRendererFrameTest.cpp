#include "PlVkTestSupport.h"
