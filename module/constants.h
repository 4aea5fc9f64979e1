// The module's names and literals, each a byte string of the host made once at initialisation
// and hashed right away, so that namespace and attribute lookups with it never hash again.
#pragma once
#include "runtime/reference.h"

namespace pelorim {

inline constexpr char kModuleName[] = "pelorim";
inline constexpr char kScriptFile[] = "pelorim.py";     // the module name with the source suffix
inline constexpr char kEntryName[] = "init pelorim";   // the function its traceback entry names
inline constexpr int kHostApiVersion = 1013;

// Names of variables, modules, attributes and methods: interned.
struct Names {
  Ref import, test, altsep, argv, close, copy, endswith, exists, f, file_name, file_path, format,
      from_dir, from_jpg, from_names, has_key, i, isfile, islink, item, items, join, lexists, line,
      lines, listdir, n, name, name_dict, num, open, os, partition, path, r, range, readlines,
      samefile, sep, shutil, st_nlink, stat, strip, sys, to_dir, to_jpg;
};

// Literals of the job: plain strings (the mode "r" is the interned name).
struct Literals {
  Ref arrow;                // " -> ", the separator of a rename-file record
  Ref line_end;             // "\n", stripped from both ends of a current name
  Ref rename_file;          // "rename.txt", the default rename-file name
  Ref missing_file;         // start of the missing-file line
  Ref picture_suffix;       // ".jpg"
  Ref progress_format;      // a copied picture
  Ref not_found_format;     // a picture the rename file does not know
  // Refused pictures, one line for each rule that refuses an earlier name.
  Ref not_file_name_format;    // empty, a folder's own entry, a path, or a NUL inside
  Ref not_plain_file_format;   // a link, a folder or a hard-linked file stands at that name
  Ref source_file_format;      // the copy would replace a file of the source folder
  Ref current_folder;          // ".", which names the target folder itself
  Ref parent_folder;           // "..", which names the folder above it
  Ref nul;                     // "\0", which no file name holds
};

// Creates every name and literal; throws HostError on the first that fails.
void build_constants(Names& names, Literals& literals);

}  // namespace pelorim
