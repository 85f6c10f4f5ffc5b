// Stand-in until the document-view component is built: registers nothing, so an action
// that names it fails to load its driver. Deleted by the component's owner.
#include "server/service/components.h"

int VSNDocViewRegister(_GsvRec*) { return 0; }
