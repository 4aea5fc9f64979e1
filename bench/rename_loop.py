import os
import sys
# The undo of a renaming as a few lines of Python 2.7 do it: each picture of the folder that the
# rename file knows gets its earlier name back by os.rename, with no check and no line printed.
folder = sys.argv[1]

name_dict = {}
for line in open(os.path.join(folder, 'rename.txt'), 'r').readlines():
    earlier, _, current = line.partition(' -> ')
    name_dict[current.strip('\n')] = earlier

for name in os.listdir(folder):
    if name.endswith('.jpg') and name in name_dict:
        os.rename(os.path.join(folder, name), os.path.join(folder, name_dict[name]))
