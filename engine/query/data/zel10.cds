$control: 1
# The carda set: one field per carda attribute, entry n of a field holding
# that attribute of carda (or link) n; number 0 is the root record, whose
# PARENT and NEXT_OF_CHILD entries head the free lists of carda and link
# numbers.  NAME_INDEX and VALUE_INDEX hold carda numbers ordered by name
# and value (case-blind); -1 marks an unused entry.  Handles are stored as
# numbers without the store prefix.  Record 0 of "hdr" holds the set's
# kind (16 system, 32 user), its two stamps and the highest instance id.
# Field names are the attribute names of the catalogue (2048 + row): never
# rename them.
descriptor:
{
  data-table: cda
  {
    fixwidth: OPERATOR 2 UNSIGNED-INTEGER
    fixwidth: OPARG 4 SIGNED-INTEGER
    fixwidth: IID 4 SIGNED-INTEGER
    fixwidth: LEVEL 2 SIGNED-INTEGER
    fixwidth: SAVED_LEVEL 2 SIGNED-INTEGER
    fixwidth: FLAGS 2 UNSIGNED-INTEGER
    fixwidth: CHILD 2 UNSIGNED-INTEGER
    fixwidth: PARENT 2 UNSIGNED-INTEGER
    varwidth: NAME cnm
    varwidth: VALUE cvl
    varwidth: ANNOTATION can
    varwidth: AUTHOR cau
    varwidth: DATE cdt
  }
  data-table: nix
  {
    fixwidth: NAME_INDEX 4 SIGNED-INTEGER
  }
  data-table: vix
  {
    fixwidth: VALUE_INDEX 4 SIGNED-INTEGER
  }
  data-table: lnk
  {
    fixwidth: LINK_PARENT 2 UNSIGNED-INTEGER
    fixwidth: LINK_CHILD 2 UNSIGNED-INTEGER
    fixwidth: NEXT_OF_CHILD 2 UNSIGNED-INTEGER
    fixwidth: NEXT_OF_PARENT 2 UNSIGNED-INTEGER
    fixwidth: LINK_WEIGHT 1 UNSIGNED-INTEGER
    fixwidth: LINK_FLAGS 1 UNSIGNED-INTEGER
  }
  data-table: hdr
  {
    fixwidth: TOPTYPE 1 UNSIGNED-INTEGER
    fixwidth: TOPSTAMP_MAJ 4 SIGNED-INTEGER
    fixwidth: TOPSTAMP_MIN 4 SIGNED-INTEGER
    fixwidth: MAXIID 4 SIGNED-INTEGER
  }
}
$$
