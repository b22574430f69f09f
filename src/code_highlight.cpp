#include "code_highlight.h"
