#include "core/env_block.h"

#include <gtest/gtest.h>

namespace handover {
namespace {

using Entries = std::vector<std::string>;

TEST(ChildEnvironment, LastDefinitionWinsOrderKeptSystemRootAdded) {
    struct Row {
        Entries entries;
        Entries child;
    } rows[] = {
        // nothing to change but the missing SYSTEMROOT
        {{"A=1", "B=2"}, {"A=1", "B=2", "SYSTEMROOT=C:\\windows"}},
        {{}, {"SYSTEMROOT=C:\\windows"}},
        // a name given twice, in any case: the later definition stays, where it is
        {{"Path=C:\\a", "X=1", "PATH=C:\\b"}, {"X=1", "PATH=C:\\b", "SYSTEMROOT=C:\\windows"}},
        {{"x=1", "Y=2", "X=3", "y=4", "x=5"}, {"y=4", "x=5", "SYSTEMROOT=C:\\windows"}},
        // SYSTEMROOT present in any case: not added again
        {{"SystemRoot=D:\\win", "A=1"}, {"SystemRoot=D:\\win", "A=1"}},
        {{"SYSTEMROOT=", "A=1"}, {"SYSTEMROOT=", "A=1"}},
        // the system's drive entries: the name starts after the leading "="
        {{"=C:=C:\\x", "=D:=D:\\y", "=C:=C:\\z"}, {"=D:=D:\\y", "=C:=C:\\z", "SYSTEMROOT=C:\\windows"}},
        // names differ: a prefix is not the same name
        {{"AB=1", "A=2", "A B=3"}, {"AB=1", "A=2", "A B=3", "SYSTEMROOT=C:\\windows"}},
        // an empty entry would end the block: dropped
        {{"A=1", "", "B=2"}, {"A=1", "B=2", "SYSTEMROOT=C:\\windows"}},
        // an entry without "=" defines nothing: dropped, shadowing nothing
        {{"SYSTEMROOT", "A=1"}, {"A=1", "SYSTEMROOT=C:\\windows"}},
        {{"SystemRoot=D:\\win", "SYSTEMROOT"}, {"SystemRoot=D:\\win"}},
        {{"PATH=C:\\a", "PATH"}, {"PATH=C:\\a", "SYSTEMROOT=C:\\windows"}},
        {{"PATH", "Path=C:\\a", "path"}, {"Path=C:\\a", "SYSTEMROOT=C:\\windows"}},
        {{"=C:", "=", "A=1"}, {"A=1", "SYSTEMROOT=C:\\windows"}},
        // values may hold "="
        {{"A=x=y", "B==", "a=z=w"}, {"B==", "a=z=w", "SYSTEMROOT=C:\\windows"}},
        // non-ASCII names and values pass unchanged
        {{"\xC3\xA9=1", "K=\xE4\xB8\xAD"}, {"\xC3\xA9=1", "K=\xE4\xB8\xAD", "SYSTEMROOT=C:\\windows"}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(childEnvironment(row.entries, "C:\\windows"), row.child) << ::testing::PrintToString(row.entries);
    }
}

TEST(FindVariable, LastDefinitionWithoutRegardToCase) {
    const Entries entries = {"Path=C:\\a", "PATHEXT=.exe", "PATH=C:\\b", "Empty=", "=C:=C:\\x", "NoEquals"};
    EXPECT_EQ(findVariable(entries, "path"), "C:\\b");
    EXPECT_EQ(findVariable(entries, "PathExt"), ".exe");
    EXPECT_EQ(findVariable(entries, "EMPTY"), "");
    EXPECT_EQ(findVariable(entries, "=C:"), "C:\\x");
    EXPECT_EQ(findVariable(entries, "Missing"), std::nullopt);
    EXPECT_EQ(findVariable(entries, "NoEquals"), std::nullopt);
    EXPECT_EQ(findVariable(entries, "PAT"), std::nullopt);
}

}  // namespace
}  // namespace handover
