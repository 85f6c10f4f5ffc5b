/*
** Services of the engine interface that the interface layer implements:
** gateway calls, document-list types 3 and 6, document reads, query maps,
** the global carda set and the outline compiler.  The records they take,
** and the generic helpers every layer links, are in
** engine/base/drivers/zelsvc.h.  Lower layers never include this header:
** they reach these services through hooks installed at start-up.
*/
#ifndef ZEL_ENGINE_API_ZEL_SERVICES_H
#define ZEL_ENGINE_API_ZEL_SERVICES_H

#include "engine/api/zelsearch.h"
#include "engine/base/drivers/zelsvc.h"

/* --- Gateways ------------------------------------------------------------ */

/* 0; 13 when the gateway can only be read; 14 when opened on the read-only
** fallback driver; another value on failure. */
int VgwSessionNew(ZelSessionRec* session, VgwSession** out,
                  const char* style_path, const char* gateway_name,
                  void* owner, int owner_is_collection);
int VgwSessionFree(_GsvRec* gsv, VgwSession* session);
int VgwTableNew(_GsvRec* gsv, VgwSession* session, VgwTable** out,
                const char* name);
int VgwTableFree(_GsvRec* gsv, VgwTable* table);
int VgwTableRead(_GsvRec* gsv, VgwTable* table, const _VgwReadArg* arg,
                 VgwReadResult** out);
int VgwTableReadFree(_GsvRec* gsv, VgwTable* table, VgwReadResult* result);
int VgwTableUpdate(_GsvRec* gsv, VgwTable* table, const _VgwUpdateArg* arg);
int VgwTableExist(_GsvRec* gsv, VgwTable* table, _VgwExistArg* arg);
int VgwTableDelete(_GsvRec* gsv, VgwTable* table, const _VgwDeleteArg* arg);
/* -2 when the gateway offers no find (browse). */
int VgwTableFind(_GsvRec* gsv, VgwTable* table, const _VgwFindArg* arg,
                 _VgwFindOut** out);
int VgwTableFindFree(_GsvRec* gsv, VgwTable* table, _VgwFindOut* out);
int VgwTableBrowse(_GsvRec* gsv, VgwTable* table, const _VgwBrowseArg* arg,
                   _VgwBrowseOut** out);
int VgwTableBrowseFree(_GsvRec* gsv, VgwTable* table, _VgwBrowseOut* out);
int VgwStreamNew(_GsvRec* gsv, VgwTable* table, VgwStream** out,
                 _VgwStreamNewArg* arg);
int VgwStreamRead(_GsvRec* gsv, VgwStream* stream, _VgwStreamReadOut** out);
int VgwStreamFree(_GsvRec* gsv, VgwStream* stream);

/* A document stream (kind 12) that copies the field's document text into
** a fresh temporary file and delivers that file's name; token kinds met
** on the way go into `token_queue`.  0 / -2. */
int DstrFNameVgwCreateAux(_GsvRec* gsv, Dstr** out, Dlst* list, long entry,
                          const char* field, void* token_queue);
int DstrFNameVgwCreate(_GsvRec* gsv, Dstr** out, Dlst* list, long entry,
                       const char* field);

/* --- Collection services -------------------------------------------------- */

/* ZelDocRead and ZelDocReadFree are public: engine/api/zelsearch.h. */
/* Clears documents out of every search of a session (`handle` a session)
** or of every session (`handle` the engine instance): the ids leave the
** result lists, their "$SECURITY" value becomes 0, and with `del` set they
** are marked deleted in their partitions; flags (null, or one byte per
** id) gets 1 for each id that could not be deleted.  0; -11 a bad handle;
** -14 a negative count or no ids. */
int ZelDocClearById(void* handle, const uint32_t* ids, int count, int del, uint8_t* flags);
/* Frees the collection's "about" records; their count becomes 0. */
void ZelIdxAboutFree(ZelCollectionRec* coll);
/* The outline compiler of the collection layer: an outline file (with the
** new-set flag) or a print file with a carda name.  0 / -2. */
int otlInterface(ZelCollectionRec* coll, const char* outline, int new_set,
                 const char* print_file, const char* carda);

/* --- Document lists of the interface ------------------------------------- */

/* Link the list types 3 and 6 into the program. */
void srvkey_LinkMe();
void generic_LinkMe();
/* A list of type 6 over one record database; a negative count takes the
** number of records.  Null on failure; freed with DlstFree. */
Dlst* DlstCreateGeneric(_GsvRec* gsv, VDB* db, long count, void* source);

/* --- Query maps and the global carda set -------------------------------- */

int IZelQueryMap(ZelEngineRec* engine, ZelSessionRec* session,
                 const _ZelQueryMapArg* arg, _ZelQueryMapOut** out);
int IZelQueryMapFree(ZelEngineRec* engine, _ZelQueryMapOut* out);
int ZelQueryMapAuxImport(ZelEngineRec* engine, ZelSessionRec* session,
                         int count, const void* records, void** out);
int ZelQueryMapAuxFree(ZelEngineRec* engine, void* imported);
/* The newest "????????.std" revision in `dir` into `out` (IO_PATH_SIZE
** bytes); -2 when there is none. */
int ZelGblCardaLastName(ZelEngineRec* engine, const char* dir, char* out);
/* 1 when the name carries no revision number (no global carda set). */
int ZelGblCardaNone(ZelEngineRec* engine, const char* name);

#endif
