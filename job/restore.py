import os
import sys
import shutil
# The restore job as plain Python 2.7, each statement on the line the module reports for it;
# run it with tests/harness/twin.py, which supplies the helpers that its lines call.
from_dir = sys.argv[1]
to_dir = sys.argv[2]

file_name = 'rename.txt'
if len(sys.argv) > 3:
    file_name = sys.argv[3]

file_path = os.path.join(from_dir, file_name)

if os.path.exists(file_path):
    f = open(file_path, 'r')
    lines = read_as_lf(f.readlines())
    f.close()

    items = [line.partition(' -> ') for line in lines]

    name_dict = {}
    for item in items:
        name_dict[item[2].strip('\n')] = item[0]

    from_names = os.listdir(from_dir)
    from_names = [n.strip() for n in from_names if is_picture(n)]
    num = len(from_names)

    for i in handling_order(range(num)):
        name = from_names[i]
        if restorable():
            from_jpg = os.path.join(from_dir, name)
            to_jpg = os.path.join(to_dir, name_dict[name])
            if copy_whole(from_jpg, to_jpg):

                say('{}/{} {:30} -> {}'.format(i + 1, num, name, name_dict[name]))

        elif not_in_rename_file():
            say('{}/{} {}: not found in rename file.'.format(i + 1, num, name))
    close_target_folder()
else:
    print '[ERROR] rename file not exists: ' + file_path

__test__ = {}
