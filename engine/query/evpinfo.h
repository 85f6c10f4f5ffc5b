// Partition information for field filters: a collection's partition
// descriptor (".pdd") keeps, per partition, the values of its partition
// fields (copied from the partition's document data when the partition was
// listed) and a "_PDD_VALID" bit set naming the fields filled (bit n = the
// descriptor's field n). A filter on such a field is decided for the whole
// partition:
// - the field itself valid: its one value is tested; pass = every
//   document, fail = none;
// - else "<field>_MI" and "<field>_MX" valid (the least and greatest
//   value of the partition's documents): a relational test (=, >, <, >=,
//   <=, with Not) that every value of the range passes takes every
//   document, one that no value of it can pass none; text ranges and
//   other operators are left to the documents.
//
// The descriptor is the partition's collection's; a partition without a
// collection, a descriptor without the partition or a field the entry does
// not mark valid leaves the test undecided. A descriptor is opened on first
// use in a search and closed at its end (EvPinfoRelease), so that updates
// of the descriptor between searches are seen; its file is looked at once
// in a search (by the collection's refresh that starts it, else at its
// first test), and opened again when the session's
// database writes change. What a descriptor can decide at all
// (its partitions, which fields it has) is kept across searches while its
// file and the session's database writes stay the same, so a test it
// cannot decide opens nothing.
#ifndef ZEL_ENGINE_QUERY_EVPINFO_H
#define ZEL_ENGINE_QUERY_EVPINFO_H

#include <cstdint>

struct _GsvRec;
struct stat;
struct Partition;
typedef uint32_t OpCode;

constexpr int EV_PINFO_NONE = 0;      // no document of the partition passes
constexpr int EV_PINFO_ALL = 16384;   // every document passes
constexpr int EV_PINFO_UNKNOWN = -1;  // the documents decide

// The partition-level test of `field op value` for `part`.
int EvPinfoTest(_GsvRec* gsv, const Partition* part, OpCode op, const char* field,
                const char* value);

// Closes the descriptors the session opened (the end of a search).
void EvPinfoRelease(_GsvRec* gsv);

// The file status of the descriptor `path` as its collection's refresh
// just read it (at the start of every search): the search's look at the
// file, so that its tests make none of their own.
void EvPinfoSeen(_GsvRec* gsv, const char* path, const struct stat& st);

// Registers the package (the query layer's list calls it).
void EVPINFO_register();

#endif  // ZEL_ENGINE_QUERY_EVPINFO_H
