// The interface has no code of its own; this unit carries its meta-object.
#include "app/updates/update_framework.h"
