#include "kel_thread.h"
