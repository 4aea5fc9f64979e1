# The child of test_hostile_threads.py: imports pelorim once while a hostile thread, and the
# callbacks it plants, change whatever the job works on. Its arguments are the module's folder,
# the seed, the check interval and the job's own arguments. It ends with status 0 and one line
# on stderr, "outcome: done" or "outcome: " and the exception the import raised; anything else
# (a crash, a fatal error, a sanitizer report, no outcome line) is what the suite looks for.
import ctypes
import errno
import gc
import imp
import os
import random
import shutil
import sys
import threading
import time

module_dir, seed, interval = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
sys.argv = ['-c'] + sys.argv[4:]
sys.path.insert(0, module_dir)
sys.setcheckinterval(interval)

real = {'join': os.path.join, 'copy': shutil.copy, 'listdir': os.listdir,
        'stdout': sys.stdout}
main_thread = threading.current_thread().ident
set_async_exc = ctypes.pythonapi.PyThreadState_SetAsyncExc
# The thread and the callbacks change things a bounded number of times, so that a job whose
# loop they keep lengthening still comes to an end.
ACTIONS = 300
# The thread keeps the namespace, but the module only while it has taken it out of
# sys.modules to put it back: where it does not, freeing the module is left to the job.
state = {'namespace': None, 'module': None, 'actions': 0, 'in_job': False}
stopping = []
stopped = []  # set by the thread as its last step, which a lock-free wait can watch

JOB_VARIABLES = ['os', 'sys', 'shutil', 'from_dir', 'to_dir', 'file_name', 'file_path', 'f',
                 'lines', 'line', 'items', 'item', 'name_dict', 'from_names', 'n', 'num', 'i',
                 'name', 'from_jpg', 'to_jpg']


class Collider(object):
    """A key whose hash is a job variable's: every lookup of that variable compares it."""
    def __init__(self, name, rng):
        self.name, self.rng = name, rng

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if self.rng.random() < 0.5:
            gc.collect()
        else:
            try:
                raise ValueError('handled by the key')
            except ValueError:
                pass
        return False


class Stream(object):
    """A sys.stdout whose writes act too."""
    def __init__(self, rng):
        self.rng = rng
        self.softspace = 0

    def write(self, text):
        act(self.rng)
        real['stdout'].write(text)


def namespace():
    module = sys.modules.get('pelorim')
    if module is not None and state['namespace'] is None:
        state['namespace'] = module.__dict__
    return state['namespace']


def some_value(rng, names):
    return rng.choice([None, 0, 1, -1, '', 'x.jpg', 'b.jpg', [], ['b.jpg'], {}, (), os, sys,
                       2 ** 70, u'\xe9.jpg', names.get(rng.choice(JOB_VARIABLES))])


def change_container(rng, container):
    if isinstance(container, list):
        choice = rng.randrange(5)
        if choice == 0:
            container.append(some_value(rng, {}))
        elif choice == 1 and container:
            container.pop(rng.randrange(len(container)))
        elif choice == 2:
            del container[:]
        elif choice == 3:
            container.insert(0, 'b.jpg')
        else:
            container.reverse()
    elif isinstance(container, dict):
        choice = rng.randrange(3)
        if choice == 0:
            container[rng.choice(['b.jpg', 'c.jpg', 'x'])] = some_value(rng, {})
        elif choice == 1 and container:
            container.pop(rng.choice(list(container)), None)
        else:
            container.clear()


def act(rng):
    """One change, chosen at random, to what the job works on."""
    if not state['in_job'] or state['actions'] >= ACTIONS:
        return
    state['actions'] += 1
    names = namespace()
    choice = rng.randrange(13)
    if names is None:
        return
    if choice == 0:
        names[rng.choice(JOB_VARIABLES)] = some_value(rng, names)
    elif choice == 1:
        names.pop(rng.choice(JOB_VARIABLES), None)
    elif choice in (2, 3):
        change_container(rng, names.get(rng.choice(['lines', 'items', 'from_names', 'name_dict'])))
    elif choice == 4:
        sys.stdout = rng.choice([real['stdout'], Stream(rng)])
    elif choice == 5:
        if rng.random() < 0.2:
            del sys.stdout
        else:
            sys.stdout = real['stdout']
    elif choice == 6:
        os.path.join = rng.choice([real['join'], acting_join])
    elif choice == 7:
        shutil.copy = rng.choice([real['copy'], acting_copy, full_disk])
    elif choice == 8:
        if 'pelorim' in sys.modules:
            module = sys.modules.pop('pelorim')
            state['module'] = module if rng.random() < 0.5 else None
            del module
        elif state['module'] is not None:
            sys.modules['pelorim'] = state['module']
            state['module'] = None
    elif choice == 9:
        names[Collider(rng.choice(JOB_VARIABLES), rng)] = 'a colliding key'
    elif choice == 10:
        # Only while the job runs, which holds the import lock: sent later, the exception
        # would end the child's own lines instead.
        if (threading.current_thread().ident != main_thread and imp.lock_held() and
                rng.random() < 0.3):
            set_async_exc(ctypes.c_long(main_thread),
                          ctypes.py_object(rng.choice([ValueError, KeyboardInterrupt])))
    elif choice == 11:
        sys.setcheckinterval(rng.randint(1, 100))
    else:
        gc.collect()


callback_rng = random.Random(seed + 1)


def acting_join(*parts):
    act(callback_rng)
    return real['join'](*parts)


def acting_copy(source, target):
    act(callback_rng)
    return real['copy'](source, target)


def full_disk(source, target):
    raise IOError(errno.ENOSPC, 'No space left on device', target)


def hostile():
    rng = random.Random(seed)
    try:
        while not stopping:
            try:
                act(rng)
            except Exception:  # a change that failed (sys.stdout deleted twice): the next one
                pass
            time.sleep(0 if state['actions'] < ACTIONS else 0.001)
    finally:
        stopped.append(True)


def job():
    try:
        import pelorim  # noqa: F401
        return 'done'
    except BaseException as failure:
        return '%s: %s' % (type(failure).__name__, failure)


def outcome_of_the_job():
    """The job's outcome, once the thread has stopped. An exception the thread sent while the
    job ran arrives at the next check interval of this thread, which may come after the job:
    it is caught here, the thread stopped, and one that has not arrived yet taken back. The
    thread sends none once the job has let go of the import lock. Until the thread has
    stopped, an exception may still arrive anywhere, so the wait for it takes no lock that
    an exception could leave taken (as one arriving inside thread.join could)."""
    outcome = None
    while True:
        try:
            if outcome is None:
                outcome = job()
            stopping.append(True)
            while not stopped:
                time.sleep(0.001)
            set_async_exc(ctypes.c_long(main_thread), None)
            thread.join()
            return outcome
        except BaseException as late:
            if outcome is None:
                outcome = 'done, then %s' % type(late).__name__


os.path.join = acting_join
thread = threading.Thread(target=hostile)
thread.daemon = True
state['in_job'] = True
thread.start()
outcome = outcome_of_the_job()
sys.stdout = real['stdout']
os.path.join, shutil.copy = real['join'], real['copy']
sys.stderr.write('outcome: %s\n' % outcome)
