#include "meeting/aesivtracker.h"
