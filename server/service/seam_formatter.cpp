// Stand-in until the formatter component is built: registers nothing, so an action
// that names it fails to load its driver. Deleted by the component's owner.
#include "server/service/components.h"

int VSNFormatterRegister(_GsvRec*) { return 0; }
