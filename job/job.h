// The restore job: the module's top-level statements, run once while the module is imported.
// The job declares what its statements use: the names and texts they are written with and the
// context they run in. The module makes the names and texts once at initialisation, keeps them
// for the life of the process, and hands the job its context.
#pragma once
#include "runtime/context.h"
#include "runtime/item.h"
#include "runtime/namespace.h"
#include "runtime/reference.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace pelorim {

// Names of variables, modules, attributes and methods: interned. The stat fields st_atime and
// st_mtime are named for what they hold, since the C library makes their names macros.
struct JobNames {
  Ref import, test, altsep, argv, close, copy, copy2, endswith, exists, f, fchmod, fcntl, file_name,
      file_path, format, from_dir, from_jpg, from_names, fstat, fsync, has_key, i, ioctl, isfile,
      islink, item, items, join, lexists, line, lines, link, listdir, lower, lstat, n, name,
      name_dict, num, open, os, partition, path, r, range, read, readlines, rename, samefile, sep,
      shutil, SpecialFileError, access_time, st_dev, st_ino, st_mode, modification_time, st_nlink,
      st_size, stat, strip, sys, to_dir, to_jpg, unlink, utime, write;
};

// The job's texts: plain strings (the mode "r" is the interned name).
struct JobTexts {
  Ref arrow;             // " -> ", the separator of a rename-file record
  Ref line_end;          // "\n", stripped from both ends of a current name
  Ref rename_file;       // "rename.txt", the default rename-file name
  Ref missing_file;      // start of the missing-file line
  Ref picture_suffix;    // ".jpg"
  Ref long_suffix;       // ".jpeg", a picture too where names are taken in any case
  Ref progress_format;   // a copied picture
  Ref not_found_format;  // a picture the rename file does not know
  // Refused pictures, one line for each rule that refuses an earlier name.
  Ref not_file_name_format;   // empty, a folder's own entry, a path, or a NUL inside
  Ref not_plain_file_format;  // a link, a folder or anything but a regular file stands there
  Ref another_file_format;    // a regular file stands there, and not the picture's bytes
  Ref temporary_prefix;       // ".pelorim-", the start of a copy's temporary name
  Ref parking_prefix;         // ".pelorim-parked-", the start of a parked picture's name
  Ref record_name;            // ".pelorim-undone", the record of the cycles a move undid
  Ref record_header;          // the record's first line, which tells it is one
  Ref current_folder;         // ".", which names the target folder itself
  Ref parent_folder;          // "..", which names the folder above it
  Ref nul;                    // "\0", which no file name holds
  // A picture that is no regular file, refused before a byte is copied, as shutil refuses it.
  Ref named_pipe_format;   // "`%s` is a named pipe"
  Ref not_regular_format;  // "`%s` is not a regular file"
  // A picture the job goes on past: the error's words, and the file it names where it names one.
  Ref not_restored_format;
  Ref failure_about_format;
};

// Each name and text with the characters the module makes it from.
struct JobNameEntry {
  Ref JobNames::*field;
  const char* characters;
};

inline constexpr JobNameEntry kJobNames[] = {
    {&JobNames::import, "__import__"},     {&JobNames::test, "__test__"},
    {&JobNames::altsep, "altsep"},         {&JobNames::argv, "argv"},
    {&JobNames::close, "close"},           {&JobNames::copy, "copy"},
    {&JobNames::copy2, "copy2"},           {&JobNames::endswith, "endswith"},
    {&JobNames::exists, "exists"},         {&JobNames::f, "f"},
    {&JobNames::fchmod, "fchmod"},         {&JobNames::fcntl, "fcntl"},
    {&JobNames::file_name, "file_name"},   {&JobNames::file_path, "file_path"},
    {&JobNames::format, "format"},         {&JobNames::from_dir, "from_dir"},
    {&JobNames::from_jpg, "from_jpg"},     {&JobNames::from_names, "from_names"},
    {&JobNames::fstat, "fstat"},           {&JobNames::fsync, "fsync"},
    {&JobNames::has_key, "has_key"},       {&JobNames::i, "i"},
    {&JobNames::ioctl, "ioctl"},           {&JobNames::isfile, "isfile"},
    {&JobNames::islink, "islink"},
    {&JobNames::item, "item"},             {&JobNames::items, "items"},
    {&JobNames::join, "join"},             {&JobNames::lexists, "lexists"},
    {&JobNames::line, "line"},             {&JobNames::lines, "lines"},
    {&JobNames::link, "link"},             {&JobNames::listdir, "listdir"},
    {&JobNames::lower, "lower"},           {&JobNames::lstat, "lstat"},
    {&JobNames::n, "n"},
    {&JobNames::name, "name"},
    {&JobNames::name_dict, "name_dict"},   {&JobNames::num, "num"},
    {&JobNames::open, "open"},             {&JobNames::os, "os"},
    {&JobNames::partition, "partition"},   {&JobNames::path, "path"},
    {&JobNames::r, "r"},                   {&JobNames::range, "range"},
    {&JobNames::read, "read"},             {&JobNames::readlines, "readlines"},
    {&JobNames::rename, "rename"},         {&JobNames::samefile, "samefile"},
    {&JobNames::sep, "sep"},               {&JobNames::shutil, "shutil"},
    {&JobNames::SpecialFileError, "SpecialFileError"},
    {&JobNames::access_time, "st_atime"},  {&JobNames::st_dev, "st_dev"},
    {&JobNames::st_ino, "st_ino"},         {&JobNames::st_mode, "st_mode"},
    {&JobNames::modification_time, "st_mtime"}, {&JobNames::st_nlink, "st_nlink"},
    {&JobNames::st_size, "st_size"},
    {&JobNames::stat, "stat"},             {&JobNames::strip, "strip"},
    {&JobNames::sys, "sys"},               {&JobNames::to_dir, "to_dir"},
    {&JobNames::to_jpg, "to_jpg"},         {&JobNames::unlink, "unlink"},
    {&JobNames::utime, "utime"},           {&JobNames::write, "write"},
};

struct JobTextEntry {
  Ref JobTexts::*field;
  std::string_view characters;  // with its length, since one text is a NUL byte
};

inline constexpr JobTextEntry kJobTexts[] = {
    {&JobTexts::arrow, " -> "},
    {&JobTexts::line_end, "\n"},
    {&JobTexts::rename_file, "rename.txt"},
    {&JobTexts::missing_file, "[ERROR] rename file not exists: "},
    {&JobTexts::picture_suffix, ".jpg"},
    {&JobTexts::long_suffix, ".jpeg"},
    {&JobTexts::progress_format, "{}/{} {:30} -> {}"},
    {&JobTexts::not_found_format, "{}/{} {}: not found in rename file."},
    {&JobTexts::not_file_name_format,
     "{}/{} {}: earlier name is not a file name in the target folder: {}"},
    {&JobTexts::not_plain_file_format,
     "{}/{} {}: earlier name in the target folder is not a plain file: {}"},
    {&JobTexts::another_file_format,
     "{}/{} {}: earlier name in the target folder holds another file: {}"},
    {&JobTexts::temporary_prefix, ".pelorim-"},
    {&JobTexts::parking_prefix, ".pelorim-parked-"},
    {&JobTexts::record_name, ".pelorim-undone"},
    {&JobTexts::record_header, "pelorim-undone 1\n"},
    {&JobTexts::current_folder, "."},
    {&JobTexts::parent_folder, ".."},
    {&JobTexts::nul, std::string_view("\0", 1)},
    {&JobTexts::named_pipe_format, "`%s` is a named pipe"},
    {&JobTexts::not_regular_format, "`%s` is not a regular file"},
    {&JobTexts::not_restored_format, "{}/{} {}: not restored: {}"},
    {&JobTexts::failure_about_format, "{}: {}"},
};

// A move within one folder as line 30 planned it, for the statements of each picture: the
// positions in the order of the loop's steps, and the step at hand; by position, whether the
// record of a cycle undone shows the picture under its earlier name already, and the path of
// the parking name a picture of a cycle waits under; and the pictures an earlier run left
// parked, each to go to its earlier name as the job ends. Empty where nothing was planned.
struct InPlaceMoves {
  std::vector<Py_ssize_t> order;
  std::size_t step = 0;
  std::vector<bool> kept;
  std::vector<Ref> parked;
  struct Left {
    Ref parking_path;
    Ref earlier_path;
  };
  std::vector<Left> left_parked;
};

// Where each copy reaches the disk before it gets its earlier name: the copies whose
// temporaries are filled and wait to be made durable together and then named
// (job/batch.h), and the lines of the pictures handled meanwhile, each printed once the
// copies before it are named. Empty between two batches.
struct CopyBatch {
  struct Copy {
    Ref temporary;     // the path of the filled temporary
    Ref earlier_path;  // the name it gets
    Ref leaving;       // a move's picture, whose current name goes once its copy is named
    // The picture's `i`, `num` and `name`, for its line where it cannot be named.
    Ref position, total, name;
    std::size_t line;  // which of the lines is its progress line
  };
  std::vector<Copy> copies;
  std::vector<Ref> lines;
  // The earlier paths the copies will get, and the current names that moves give up: line 32
  // ends the batch before it looks at one of them.
  std::unordered_set<std::string> earlier_paths;
  std::unordered_set<std::string> leaving_names;
  std::uint64_t bytes = 0;  // of the pictures that the job copied itself
  std::chrono::steady_clock::time_point started;
};

// What one run of the job learns as it goes and keeps to its end. It lives in the module-wide
// state, so that a run starts with a fresh one and nothing of it reaches the namespace.
struct JobRun {
  // Read from the environment as the job starts: set, and neither empty nor "0".
  // PELORIM_SYNC: each copy reaches the disk before it gets its name, a batch at a time.
  bool durable = false;
  bool any_case = false;  // PELORIM_ANY_CASE: line 27 takes .jpg and .jpeg in any case
  bool all_files = false;  // PELORIM_ALL_FILES: line 27 also takes any name the rename file knows
  bool move = false;      // PELORIM_MOVE: line 35 moves each picture to its earlier name
  // PELORIM_KEEP_GOING: a failure that concerns one picture alone is reported on its line,
  // and the job goes on with the next picture.
  bool keep_going = false;
  // The namespace of the shutil module that line 3 imported: a `shutil.copy` whose globals
  // are these is the host's own, which line 35 does itself. Null when line 3 gave no module.
  Ref shutil_globals;
  // The host's fcntl module, imported at the first copy that would clone; None on a host
  // without one, which then never clones.
  Ref fcntl;
  // A descriptor of the target folder, opened by the first move that has to sync the folder
  // and closed as the job ends; null until then.
  Ref target_folder;
  InPlaceMoves in_place;
  CopyBatch batch;
};

// What the statements run in: the services' context (the module namespace, the built-ins and
// the shared values), the shared empty string (an earlier name must not be it), the job's
// names and texts, the cached built-ins `open` and `range`, and the statement line, which each
// statement records before it runs so that a failure reports it. Everything is lent by the
// module, which outlives the job.
struct JobContext : Context {
  PyObject* empty_string;
  const JobNames& names;
  const JobTexts& texts;
  PyObject* open;
  PyObject* range;
  int& line;
  JobRun& run;
};

// `container[key]` where both are script variables, looked up in that order.
inline Ref global_item(const JobContext& job, Borrowed container_name, Borrowed key_name) {
  Ref container = load(job, container_name);
  return item(std::move(container), load(job, key_name));
}

// Each half takes its context by value: a copy of its own, which no host call can reach, lets
// the compiler keep what it points to in registers across the statements' host calls.

// Statement lines 1 to 24 and 43: the host modules, the arguments, and the rename file read
// into `name_dict`. False when the rename file does not exist: the missing-file line is printed
// instead, and the job ends there.
bool read_rename_map(JobContext job);

// Statement lines 26 to 40: the pictures of the source folder listed, copied under their
// earlier names and reported.
void restore_pictures(JobContext job);

// Whether the environment turns a setting on: set, and neither empty nor "0". Read from the
// process's environment, which os.environ writes through to, without a host call.
inline bool environment_flag(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

// A failing statement throws HostError, with its line recorded in `job.line`. The settings
// are read once, as the job starts.
inline void run_restore_job(const JobContext& job) {
  job.run.durable = environment_flag("PELORIM_SYNC");
  job.run.any_case = environment_flag("PELORIM_ANY_CASE");
  job.run.all_files = environment_flag("PELORIM_ALL_FILES");
  job.run.move = environment_flag("PELORIM_MOVE");
  job.run.keep_going = environment_flag("PELORIM_KEEP_GOING");
  if (read_rename_map(job)) restore_pictures(job);
}

}  // namespace pelorim
