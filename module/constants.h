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
      from_dir, from_jpg, from_names, has_key, i, item, items, join, line, lines, listdir, n, name,
      name_dict, num, open, os, partition, path, r, range, readlines, sep, shutil, strip, sys,
      to_dir, to_jpg;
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
  Ref refused_format;       // a picture whose earlier name would leave the target folder
  Ref parent_folder;        // "..", an earlier name that leaves the target folder
};

// Creates every name and literal; throws HostError on the first that fails.
void build_constants(Names& names, Literals& literals);

}  // namespace pelorim
