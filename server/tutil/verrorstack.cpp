// VErrorStack: the error texts of one request's objects.
#include "server/tutil/verrorstack.h"

#include <cstdarg>

#include "engine/base/kernel/msg.h"
#include "engine/base/text/str.h"

VErrorStack::VErrorStack(_GsvRec* gsv, Heap* heap, int colour)
    : VUtilObject(gsv, heap, colour) {
  SetInitialized();
}

VErrorStack::~VErrorStack() {
  if (!m_noCleanup) {
    // Runs to m_owned, not m_count, because popped texts stay allocated in their slots.
    for (unsigned i = 0; i < m_owned; ++i) heapFree(m_msgs[i]);
    if (m_msgs) heapFree(m_msgs);
  }
  m_msgs = nullptr;
  m_count = m_owned = m_capacity = 0;
}

const char* VErrorStack::GetLastErrorMsg() { return m_lastMsg; }
short VErrorStack::GetLastErrorCode() { return m_lastCode; }
unsigned short VErrorStack::GetErrorMsgStackCount() { return m_count; }

const char* VErrorStack::GetErrorMsgStack(unsigned short i) {
  return i < m_count ? m_msgs[i] : nullptr;
}

// The returned text still belongs to the stack and lasts until a later push reuses its slot;
// m_lastMsg is not changed.
const char* VErrorStack::PopErrorMsg() {
  if (m_count == 0) return nullptr;
  --m_count;
  return m_msgs[m_count];
}

int VErrorStack::PushErrorMsg(const char* text) {
  // Refuses a push that starts while another on this object is still running, so the array is not
  // changed halfway through.
  if (m_pushing || !text) return V_FAIL;
  m_pushing = true;
  int rc = V_FAIL;
  // The bound keeps the new capacity within unsigned short. If growing fails, m_count still equals
  // m_capacity and the push returns V_FAIL.
  if (m_count == m_capacity && m_capacity <= UINT16_MAX - VERR_GROW) {
    size_t cap = size_t(m_capacity) + VERR_GROW;
    void* grown = heapRealloc(cap * sizeof(char*), m_msgs);
    if (grown) {
      m_msgs = static_cast<char**>(grown);
      m_capacity = static_cast<unsigned short>(cap);
    }
  }
  if (m_count < m_capacity) {
    // Copied before the old slot is freed, so `text` may be the very pointer PopErrorMsg returned.
    if (char* copy = heapStrcpy(text)) {
      // A popped text still in this slot is given up now.
      if (m_count < m_owned) heapFree(m_msgs[m_count]);
      m_msgs[m_count++] = copy;
      // m_owned is a high-water mark: after three pushes and a pop, m_count is 2 and m_owned 3;
      // the next push frees the third text and leaves m_owned at 3.
      if (m_count > m_owned) m_owned = m_count;
      m_lastMsg = copy;
      rc = 0;
    }
  }
  m_pushing = false;
  return rc;
}

int VErrorStack::SetErrorMsg(int msg, ...) {
  char buf[VERR_TEXT_MAX];
  buf[0] = '\0';
  va_list ap;
  va_start(ap, msg);
  MSG_vsprintf(m_gsv, buf, msg, ap);
  va_end(ap);
  return PushErrorMsg(buf);
}

int VErrorStack::SetErrorMsg(const char* fmt, ...) {
  char buf[VERR_TEXT_MAX];
  buf[0] = '\0';
  va_list ap;
  va_start(ap, fmt);
  STR_vsprintf(m_gsv, buf, sizeof buf, fmt, ap);
  va_end(ap);
  return PushErrorMsg(buf);
}

void VErrorStack::SetErrorCode(short code) { m_lastCode = code; }
void VErrorStack::SetNoCleanup() { m_noCleanup = 1; }
