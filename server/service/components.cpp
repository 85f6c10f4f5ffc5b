// The list of linked components, their registration and the adapter from
// a connected driver to a component (components.h).
#include "server/service/components.h"

#include <iterator>

#include "engine/base/drivers/drv.h"

const SvcComponent* const kLinkedComponents[] = {
    &kRedirComponent, &kSearchComponent, &kFormatterComponent, &kReqFilterComponent, &kDocViewComponent,
};
const size_t kLinkedComponentCount = std::size(kLinkedComponents);

namespace {

// The slots of a connection, in the order it asks for them.
enum Slot { SLOT_OPEN, SLOT_CLOSE, SLOT_PROCESS, SLOT_VERSION };

template <class F>
void* Entry(F* fn) {
  return reinterpret_cast<void*>(fn);
}

template <class F>
F* Typed(void* slot) {
  return reinterpret_cast<F*>(slot);
}

}  // namespace

int SvcComponentRegister(_GsvRec* gsv, const SvcComponent& c) {
  // The registry keeps a copy of the table.
  const DriverAttr attrs[] = {
      {kServiceNodeKind, nullptr},
      {"DriverNew", Entry(c.create)},
      {"DriverFree", Entry(c.destroy)},
      {kServiceNodeNew, Entry(c.open)},
      {kServiceNodeFree, Entry(c.close)},
      {kServiceNodeProcess, Entry(c.process)},
      {c.version ? kServiceNodeVersion : nullptr, Entry(c.version)},
      {nullptr, nullptr},
  };
  for (const char* name : {c.name, c.short_name}) {
    DriverRegistryEntry e{name, attrs};
    if (int rc = DriverRegister(gsv, &e); rc < 0) return rc;  // 1: registered before
  }
  return 0;
}

SvcComponent SvcComponentOfDriver(const Driver* d) {
  SvcComponent c{};
  if (!d) return c;
  c.open = Typed<short(void*, void**, _NsRepos*, _VDelivery*)>(d->slots[SLOT_OPEN]);
  c.close = Typed<short(void*, void*)>(d->slots[SLOT_CLOSE]);
  c.process = Typed<short(void*, void*, _NsRepos*, _VDelivery*, _VServiceInfo*)>(d->slots[SLOT_PROCESS]);
  c.version = Typed<const char*(void*, void*)>(d->slots[SLOT_VERSION]);
  return c;
}
