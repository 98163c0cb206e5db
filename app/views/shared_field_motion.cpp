#include "app/views/shared_field_motion.h"
