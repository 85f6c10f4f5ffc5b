// VErrorStack: a stack of error texts and a last error code, kept on the
// object's engine heap. The engine session pool and the search name space
// derive from it.
//
// The array grows by 4 entries. A pushed text is a heap copy the stack
// owns; PopErrorMsg hands out the text but keeps owning it: it stays valid
// until the next push or the end of the stack (or of the heap, when
// SetNoCleanup was called). A push
// raised while a push of the same object is in progress (a message
// reported from inside the push) is ignored. The guard belongs to the
// object, so pushes on other objects, from other threads, are never lost.
#ifndef QSEARCH_SERVER_TUTIL_VERRORSTACK_H
#define QSEARCH_SERVER_TUTIL_VERRORSTACK_H

#include <cstdint>

#include "server/tutil/vobject.h"

inline constexpr int VERR_TEXT_MAX = 256;  // formatted texts, with the NUL
inline constexpr int VERR_GROW = 4;

class VErrorStack : public VUtilObject {
 public:
  explicit VErrorStack(_GsvRec* gsv, Heap* heap = nullptr, int colour = HEAP_NOCOLOUR);
  ~VErrorStack() override;

  // The text of the last push (null before any).
  virtual const char* GetLastErrorMsg();
  virtual short GetLastErrorCode();
  virtual unsigned short GetErrorMsgStackCount();
  // The text at i, null for i >= count.
  virtual const char* GetErrorMsgStack(unsigned short i);
  // The top text (still owned by the stack), null when empty.
  virtual const char* PopErrorMsg();
  // Pushes a heap copy of `text`. 0; -2 for null text or no memory.
  virtual int PushErrorMsg(const char* text);
  // Formats message `msg` (MSG_FORMAT: the first argument is the format;
  // MSG_TEXT: "%$1s"; else a catalogue number) into 256 bytes and pushes.
  virtual int SetErrorMsg(int msg, ...);
  // Formats `fmt` (the engine's formatter) into 256 bytes and pushes.
  virtual int SetErrorMsg(const char* fmt, ...);
  virtual void SetErrorCode(short code);
  // The destructor then leaves the texts to the heap's owner.
  virtual void SetNoCleanup();

  unsigned short Capacity() const { return m_capacity; }

 protected:
  unsigned short m_capacity = 0;
  unsigned short m_count = 0;
  unsigned short m_owned = 0;  // slots holding texts (popped ones too)
  char** m_msgs = nullptr;
  const char* m_lastMsg = nullptr;
  short m_lastCode = 0;
  int m_noCleanup = 0;
  bool m_pushing = false;  // the push guard
};

#endif  // QSEARCH_SERVER_TUTIL_VERRORSTACK_H
