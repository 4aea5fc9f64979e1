#include "job/batch.h"
#include "job/copy.h"
#include "job/earlier_name.h"
#include "job/handling_order.h"
#include "job/job.h"
#include "job/move.h"
#include "job/not_restored.h"
#include "runtime/call.h"
#include "runtime/item.h"
#include "runtime/loops.h"
#include "runtime/namespace.h"
#include "runtime/object.h"
#include "runtime/print.h"

#include <utility>

namespace pelorim {

namespace {

// Line 27's test where names are taken in any case: the trimmed name, lower-cased, ends with
// .jpg or .jpeg.
[[gnu::noinline]] bool is_picture_in_any_case(const JobContext& job) {
  const JobNames& names = job.names;
  Ref lowered = call(job, {attribute(call(job, {attribute(load(job, names.n), names.strip)}), names.lower)});
  return is_true(call(job, {attribute(lowered, names.endswith), job.texts.picture_suffix})) ||
         is_true(call(job, {attribute(lowered, names.endswith), job.texts.long_suffix}));
}

// Line 27's test by the job's rule: the trimmed name ends with .jpg, or where names are taken
// in any case, with .jpg or .jpeg in any case.
bool is_picture_by_rule(const JobContext& job) {
  const JobNames& names = job.names;
  if (job.run.any_case) return is_picture_in_any_case(job);
  return is_true(call(job, {attribute(call(job, {attribute(load(job, names.n), names.strip)}), names.endswith),
                            job.texts.picture_suffix}));
}

// Where every file the rename file names is taken, line 27's second test: the trimmed name is
// a current name of the rename file.
[[gnu::noinline]] bool is_named_in_rename_file(const JobContext& job) {
  const JobNames& names = job.names;
  return is_true(call(job, {attribute(load(job, names.name_dict), names.has_key),
                            call(job, {attribute(load(job, names.n), names.strip)})}));
}

// Line 35 for a picture whose earlier name line 32 found free or restored: copied or moved
// there, or where the job moves, moved from a name that is restored already. False when the
// job goes on past a failure, its exception pending.
[[gnu::noinline]] bool restore_at_earlier_name(const JobContext& job, EarlierName earlier) {
  const JobNames& names = job.names;
  if (earlier == EarlierName::kept) return true;
  Ref picture = load(job, names.from_jpg);
  // A parked picture moves from its parking name.
  if (PyObject* parked = parking_path(job)) picture = Ref::borrow(parked);
  Ref earlier_path = load(job, names.to_jpg);
  if (!job.run.move) {
    return earlier != EarlierName::free ||
           copy_whole(job, picture, earlier_path,
                      job.run.durable ? CopySync::batch : CopySync::none, nullptr);
  }
  if (earlier == EarlierName::free) return move_whole(job, picture, earlier_path);
  finish_move(job, picture, earlier_path);
  return true;
}

}  // namespace

[[gnu::flatten]] void restore_pictures(const JobContext job) {
  const JobNames& names = job.names;
  const JobTexts& texts = job.texts;

  job.line = 26;  store(job, names.from_names, call(job, {attribute(load(job, names.os), names.listdir),  // from_names = os.listdir(from_dir)
                                                  load(job, names.from_dir)}));
  job.line = 27;  {                                                           // from_names = [n.strip() for n in from_names
                    Ref pictures = new_list();                                //              if n.strip().endswith('.jpg')]
                                                                              // or, all files asked for, name_dict.has_key(n.strip())
                    for_each(job, names.n, load(job, names.from_names), [&] {
                      if (is_picture_by_rule(job) || (job.run.all_files && is_named_in_rename_file(job))) {
                        append(pictures, call(job, {attribute(load(job, names.n), names.strip)}));
                      }
                    });
                    store(job, names.from_names, pictures);
                  }
  job.line = 28;  {                                                           // num = len(from_names)
                    const Py_ssize_t count = require_status(PyObject_Size(load(job, names.from_names).get()));
                    store(job, names.num, require(PyInt_FromSsize_t(count)));
                  }

  TargetFolder target_folder(job);
                  try {
  job.line = 30;  for_each(job, names.i, handling_order(job, call(job, {job.range, load(job, names.num)})), [&] {  // for i in handling_order(range(num)):
  job.line = 31;    store(job, names.name, global_item(job, names.from_names, names.i));           //   name = from_names[i]
  job.line = 32;    enter_step(job);
                    if (is_true(call(job, {attribute(load(job, names.name_dict), names.has_key), load(job, names.name)}))) {  // if name_dict.has_key(name):
                      const EarlierName earlier = check_earlier_name(job);    //   (a refused picture's line is printed there)
                      if (earlier == EarlierName::not_restored) {
                        report_not_restored(job);                             //   (and a picture whose check failed, with keep-going)
                      } else if (earlier != EarlierName::refused) {
  job.line = 33;        store(job, names.from_jpg, call(job, {attribute(attribute(load(job, names.os), names.path), names.join),  // from_jpg = os.path.join(from_dir, name)
                                                      load(job, names.from_dir), load(job, names.name)}));
  job.line = 34;        store(job, names.to_jpg, call(job, {attribute(attribute(load(job, names.os), names.path), names.join),    // to_jpg = os.path.join(to_dir, name_dict[name])
                                                    load(job, names.to_dir), global_item(job, names.name_dict, names.name)}));
  job.line = 35;        if (!restore_at_earlier_name(job, earlier)) {                                           // shutil.copy(from_jpg, to_jpg), whole or not at all
                          report_not_restored(job);                                                                   //   (moved where the job moves; or its line, with keep-going)
                        } else {

  job.line = 37;          say(job, call(job, {attribute(texts.progress_format, names.format), add_one(job, load(job, names.i)),  // print '{}/{} {:30} -> {}'.format(
                                              load(job, names.num), load(job, names.name), global_item(job, names.name_dict, names.name)}));  //   i + 1, num, name, name_dict[name])
                        }
                      }
                    } else {
  job.line = 40;      say(job, call(job, {attribute(texts.not_found_format, names.format), add_one(job, load(job, names.i)),  // print '{}/{} {}: not found in rename file.'.format(
                                          load(job, names.num), load(job, names.name)}));                                      //   i + 1, num, name)
                    }
  job.line = 30;    end_batch_if_due(job);                                    //   (the loop's step names its copies a batch at a time)
                  });  // the loop's next step is line 30's again
                    end_batch(job);                                           //   (and the last batch as the loop ends)
                  } catch (const HostError&) {
                    end_batch_on_failure(job);                                // (the batch before a failure)
                    throw;
                  }
  job.line = 41;  settle_parked(job);                                         // close_target_folder()
                  target_folder.close();
}

}  // namespace pelorim
