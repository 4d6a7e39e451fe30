// Lists the version records that the modules of this process registered at load time.
#include <stdio.h>

#include <qel/base/version/Tag.h>

using qel::base::version::Tag;

int main() {
    const unsigned int count = Tag::getCount();
    printf("%u version record(s) registered:\n", count);
    for (unsigned int i = 0; i < count; ++i) {
        printf("  [%u/%u] %s\n", i + 1, count, Tag::describe(Tag::get(i)).c_str());
    }
    return count == 0 ? 1 : 0;
}
