#include "markdown.h"
