# Sourced by the install checks. copy_working_tree REPO DESTINATION copies the working tree,
# uncommitted files included so that sources not yet committed come along, without git's
# folder and what builds leave in the tree.
copy_working_tree() {
    mkdir -p -- "$2" &&
        tar -C "$1" --exclude=./.git --exclude=./build --exclude='./build-*' --exclude=./dist \
            --exclude='*.egg-info' --exclude='*.pyc' --exclude=./pelorim.so -cf - . |
        tar -C "$2" -xf -
}
