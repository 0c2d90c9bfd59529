#include "core/unit_recovery.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace handover {
namespace {

// Every combination of what can stand at a placement's placed and set-aside
// paths (the ready path is varied apart), for every journal, with the
// expected steps.
TEST(RecoverPlacement, EveryCombinationHasItsSteps) {
    enum Stands { nothing, placedOnly, setAsideOnly, both, linked };
    enum Step { none, putBack, removeSetAside, removePlaced, lost };
    struct Case {
        std::optional<UnitFinish> finish;
        bool hadOld;
        Stands stands;
        Step step;
    } cases[] = {
        // No journal: the leftovers of a run that never began its switch.
        {std::nullopt, false, nothing, none},
        {std::nullopt, false, placedOnly, none},
        {std::nullopt, false, setAsideOnly, putBack},
        {std::nullopt, false, both, removeSetAside},
        {std::nullopt, false, linked, removeSetAside},
        // The journal's word on the old one means nothing without a journal.
        {std::nullopt, true, nothing, none},
        {std::nullopt, true, placedOnly, none},
        {std::nullopt, true, setAsideOnly, putBack},
        {std::nullopt, true, both, removeSetAside},
        {std::nullopt, true, linked, removeSetAside},
        // Back, with an old one: it is put back wherever it was kept.
        {UnitFinish::back, true, nothing, lost},
        {UnitFinish::back, true, placedOnly, none},
        {UnitFinish::back, true, setAsideOnly, putBack},
        {UnitFinish::back, true, both, putBack},
        {UnitFinish::back, true, linked, removeSetAside},
        // Back, without one: a new one that came goes again. Whatever was
        // set aside is kept all the same.
        {UnitFinish::back, false, nothing, none},
        {UnitFinish::back, false, placedOnly, removePlaced},
        {UnitFinish::back, false, setAsideOnly, putBack},
        {UnitFinish::back, false, both, putBack},
        {UnitFinish::back, false, linked, removeSetAside},
        // Forward: the new one stays, what was kept goes.
        {UnitFinish::forward, true, nothing, lost},
        {UnitFinish::forward, true, placedOnly, none},
        {UnitFinish::forward, true, setAsideOnly, lost},
        {UnitFinish::forward, true, both, removeSetAside},
        {UnitFinish::forward, true, linked, removeSetAside},
        {UnitFinish::forward, false, nothing, lost},
        {UnitFinish::forward, false, placedOnly, none},
        {UnitFinish::forward, false, setAsideOnly, lost},
        {UnitFinish::forward, false, both, removeSetAside},
        {UnitFinish::forward, false, linked, removeSetAside},
    };
    for (const Case& c : cases) {
        for (const bool ready : {false, true}) {
            PlacementLeftovers at;
            at.placed = c.stands == placedOnly || c.stands == both || c.stands == linked;
            at.setAside = c.stands == setAsideOnly || c.stands == both || c.stands == linked;
            at.setAsideIsPlaced = c.stands == linked;
            at.ready = ready;
            PlacementSteps expected;
            expected.putBack = c.step == putBack;
            expected.removeSetAside = c.step == removeSetAside;
            expected.removePlaced = c.step == removePlaced;
            expected.lost = c.step == lost;
            expected.removeReady = ready && c.step != lost;
            const std::string label = std::string(c.finish ? (*c.finish == UnitFinish::back ? "back" : "forward")
                                                           : "no journal") +
                                      (c.hadOld ? " had old" : " no old") + " stands " +
                                      std::to_string(c.stands) + (ready ? " ready" : "");
            EXPECT_EQ(recoverPlacement(c.finish, c.hadOld, at), expected) << label;
        }
    }
}

// Where the journal names what the switch moved, only that is touched: the
// old one it set aside goes back, over nothing or the new one it put there,
// and only that new one is removed; an entry it does not name is none of the
// switch's.
TEST(RecoverPlacement, WithIdentitiesOnlyWhatTheSwitchMovedIsTouched) {
    enum Step { none, putBack, removeSetAside, removePlaced, lost, foreign };
    struct Case {
        const char* name;
        UnitFinish finish;
        bool hadOld;
        bool placed, placedIsNew, setAside, setAsideIsOld;
        Step step;
    } cases[] = {
        {"the new one where none was goes", UnitFinish::back, false, true, true, false, false, removePlaced},
        {"another one where none was stays", UnitFinish::back, false, true, false, false, false, none},
        {"the old one goes back over the new one", UnitFinish::back, true, true, true, true, true, putBack},
        {"the old one goes back where nothing stands", UnitFinish::back, true, false, false, true, true, putBack},
        {"the old one never goes back over another", UnitFinish::back, true, true, false, true, true, foreign},
        {"another set-aside one beside the placed one goes", UnitFinish::back, true, true, false, true, false,
         removeSetAside},
        {"another set-aside one with nothing placed goes back", UnitFinish::back, true, false, false, true, false,
         putBack},
        {"the old one untouched at its path stays", UnitFinish::back, true, true, false, false, false, none},
        {"going forward, the old one set aside goes", UnitFinish::forward, true, true, true, true, true,
         removeSetAside},
    };
    for (const Case& c : cases) {
        PlacementLeftovers at;
        at.identified = true;
        at.placed = c.placed;
        at.placedIsNew = c.placedIsNew;
        at.setAside = c.setAside;
        at.setAsideIsOld = c.setAsideIsOld;
        PlacementSteps expected;
        expected.putBack = c.step == putBack;
        expected.removeSetAside = c.step == removeSetAside;
        expected.removePlaced = c.step == removePlaced;
        expected.lost = c.step == lost;
        expected.foreign = c.step == foreign;
        EXPECT_EQ(recoverPlacement(c.finish, c.hadOld, at), expected) << c.name;
    }
}

// Without a usable journal, an old folder set aside beside a placed one is
// a switch cut off midway while the archive has not been replaced (its old
// one is still the file at its path, or set aside with nothing there): both
// go back, and the only old folder is never removed. Once the archive was
// replaced (its old one set aside beside another) the switch was complete,
// and what was kept goes.
TEST(RecoverUnit, WithoutAJournalAFolderSetAsideBesideAPlacedOneGoesBack) {
    PlacementLeftovers folder;
    folder.placed = true;
    folder.setAside = true;
    PlacementLeftovers linkedArchive;
    linkedArchive.placed = linkedArchive.setAside = linkedArchive.setAsideIsPlaced = true;
    PlacementLeftovers archiveAside;
    archiveAside.setAside = true;
    PlacementLeftovers replacedArchive;
    replacedArchive.placed = replacedArchive.setAside = true;

    UnitSteps midway = recoverUnit(std::nullopt, linkedArchive, folder);
    EXPECT_EQ(midway.finish, UnitFinish::back);
    EXPECT_TRUE(midway.folder.putBack);
    EXPECT_TRUE(midway.archive.removeSetAside);
    EXPECT_FALSE(midway.archive.putBack);

    midway = recoverUnit(std::nullopt, archiveAside, folder);
    EXPECT_TRUE(midway.folder.putBack);
    EXPECT_TRUE(midway.archive.putBack);

    const UnitSteps complete = recoverUnit(std::nullopt, replacedArchive, folder);
    EXPECT_FALSE(complete.finish.has_value());
    EXPECT_TRUE(complete.folder.removeSetAside);
    EXPECT_TRUE(complete.archive.removeSetAside);
    EXPECT_FALSE(complete.folder.putBack);

    // A folder archive's set-aside after an archive's own update, with no
    // folder set aside: the leftovers as ever.
    const UnitSteps archiveOnly = recoverUnit(std::nullopt, replacedArchive, PlacementLeftovers{});
    EXPECT_FALSE(archiveOnly.finish.has_value());
    EXPECT_TRUE(archiveOnly.archive.removeSetAside);
}

// A model of the unit swap's paths: what each holds (the old or the new
// one) and which file it is (a hard link gives two paths one file).
enum class Version { old, fresh };
struct Entry {
    int file;
    Version version;
};
using Slot = std::optional<Entry>;

struct Placement {
    Slot placed, setAside, ready, source;
};

struct Model {
    Placement archive, folder;
    std::optional<UnitJournal> journal;
};

struct Scenario {
    bool hadOldArchive, hadOldFolder;
    bool archiveCopied, folderCopied;
    // The old archive is kept by a hard link (false: set aside by a rename,
    // where no link can be made, or for a folder archive).
    bool archiveLinked;
};

Model startingModel(const Scenario& s) {
    Model model;
    if (s.hadOldArchive) model.archive.placed = Entry{1, Version::old};
    if (s.hadOldFolder) model.folder.placed = Entry{3, Version::old};
    model.archive.source = Entry{2, Version::fresh};
    model.folder.source = Entry{4, Version::fresh};
    return model;
}

// The swap's steps, in the order the stage takes them; a crash may come
// after any of them.
// The journal the swap writes: what it puts in place named by the file it
// is (a rename keeps it).
UnitJournal journalOf(const Scenario& s, UnitFinish finish) {
    UnitJournal journal;
    journal.finish = finish;
    journal.hadOldArchive = s.hadOldArchive;
    journal.hadOldFolder = s.hadOldFolder;
    if (s.hadOldArchive) journal.oldArchive = FileIdentity{7, 1};
    if (s.hadOldFolder) journal.oldFolder = FileIdentity{7, 3};
    journal.newArchive = FileIdentity{7, s.archiveCopied ? 20ull : 2ull};
    journal.newFolder = FileIdentity{7, s.folderCopied ? 40ull : 4ull};
    return journal;
}

std::vector<std::function<void(Model&)>> swapSteps(const Scenario& s) {
    std::vector<std::function<void(Model&)>> steps;
    if (s.archiveCopied) steps.push_back([](Model& m) { m.archive.ready = Entry{20, Version::fresh}; });
    if (s.folderCopied) steps.push_back([](Model& m) { m.folder.ready = Entry{40, Version::fresh}; });
    steps.push_back([s](Model& m) { m.journal = journalOf(s, UnitFinish::back); });
    if (s.hadOldArchive && s.archiveLinked) steps.push_back([](Model& m) { m.archive.setAside = m.archive.placed; });
    if (s.hadOldFolder) {
        steps.push_back([](Model& m) {
            m.folder.setAside = m.folder.placed;
            m.folder.placed.reset();
        });
    }
    steps.push_back([s](Model& m) {
        Slot& from = s.folderCopied ? m.folder.ready : m.folder.source;
        m.folder.placed = from;
        from.reset();
    });
    if (s.hadOldArchive && !s.archiveLinked) {
        steps.push_back([](Model& m) {
            m.archive.setAside = m.archive.placed;
            m.archive.placed.reset();
        });
    }
    steps.push_back([s](Model& m) {
        Slot& from = s.archiveCopied ? m.archive.ready : m.archive.source;
        m.archive.placed = from;
        from.reset();
    });
    steps.push_back([s](Model& m) { m.journal = journalOf(s, UnitFinish::forward); });
    steps.push_back([](Model& m) { m.folder.setAside.reset(); });
    steps.push_back([](Model& m) { m.archive.setAside.reset(); });
    steps.push_back([](Model& m) { m.journal.reset(); });
    return steps;
}

FileIdentity identityOf(const Entry& entry) { return FileIdentity{7, static_cast<unsigned long long>(entry.file)}; }

// What stands, as the stage finds it; with a journal, matched with the old
// and the new one it names for the placement.
PlacementLeftovers leftoversOf(const Placement& p, bool journal = false, FileIdentity oldOne = {},
                               FileIdentity newOne = {}) {
    PlacementLeftovers at;
    at.placed = p.placed.has_value();
    at.setAside = p.setAside.has_value();
    at.setAsideIsPlaced = at.placed && at.setAside && p.placed->file == p.setAside->file;
    at.ready = p.ready.has_value();
    at.identified = journal;
    at.placedIsNew = journal && at.placed && identityOf(*p.placed) == newOne;
    at.setAsideIsOld = journal && at.setAside && identityOf(*p.setAside) == oldOne;
    return at;
}

// Takes the steps on the model, as the stage takes them on the disk.
bool recover(Placement& p, const PlacementSteps& steps) {
    if (steps.lost) return false;
    if (steps.removeReady) p.ready.reset();
    if (steps.removePlaced) p.placed.reset();
    if (steps.putBack) {
        p.placed = p.setAside;
        p.setAside.reset();
    }
    if (steps.removeSetAside) p.setAside.reset();
    return true;
}

void recoverModel(Model& m) {
    const bool journal = m.journal.has_value();
    const PlacementLeftovers archive = journal ? leftoversOf(m.archive, true, m.journal->oldArchive, m.journal->newArchive)
                                               : leftoversOf(m.archive);
    const PlacementLeftovers folder =
        journal ? leftoversOf(m.folder, true, m.journal->oldFolder, m.journal->newFolder) : leftoversOf(m.folder);
    const UnitSteps steps = recoverUnit(m.journal, archive, folder);
    const bool archiveDone = recover(m.archive, steps.archive);
    const bool folderDone = recover(m.folder, steps.folder);
    ASSERT_TRUE(archiveDone && folderDone);
    m.journal.reset();
}

std::optional<Version> versionAt(const Slot& slot) {
    return slot ? std::optional<Version>(slot->version) : std::nullopt;
}

// Cuts the swap of every scenario after each of its steps (the journal then
// damaged, read as none, when `damageJournal`), lets the next run recover,
// and hands `check` the scenario, its step count, the cut, the model and a
// label naming the case.
template <typename Check>
void afterEveryCut(bool damageJournal, Check check) {
    for (int bits = 0; bits < 32; ++bits) {
        const Scenario s{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0, (bits & 16) != 0};
        if (!s.hadOldArchive && s.archiveLinked) continue;
        const auto steps = swapSteps(s);
        for (std::size_t cut = 0; cut <= steps.size(); ++cut) {
            Model model = startingModel(s);
            for (std::size_t i = 0; i < cut; ++i) steps[i](model);
            if (damageJournal) model.journal.reset();
            recoverModel(model);
            check(s, steps.size(), cut, model, "scenario " + std::to_string(bits) + " cut after " + std::to_string(cut));
        }
    }
}

// The invariant: once the next run has finished, the two paths hold the old
// pair (or nothing where there was none) or the new pair, and no work path
// is left.
TEST(RecoverPlacement, EveryCutOfTheSwapEndsInAMatchingPair) {
    afterEveryCut(false, [](const Scenario& s, std::size_t steps, std::size_t cut, Model& model, const std::string& label) {
        const std::optional<Version> archive = versionAt(model.archive.placed);
        const std::optional<Version> folder = versionAt(model.folder.placed);
        const bool oldPair = archive == (s.hadOldArchive ? std::optional<Version>(Version::old) : std::nullopt) &&
                             folder == (s.hadOldFolder ? std::optional<Version>(Version::old) : std::nullopt);
        const bool newPair = archive == Version::fresh && folder == Version::fresh;
        EXPECT_TRUE(oldPair || newPair) << label;
        // Once both new ones are in place, the swap is never undone,
        // whether or not the journal has said so yet.
        if (cut >= steps - 4) EXPECT_TRUE(newPair) << label;
        for (const Placement* p : {&model.archive, &model.folder}) {
            EXPECT_FALSE(p->setAside) << label;
            EXPECT_FALSE(p->ready) << label;
        }
        // A second recovery finds nothing more to do.
        const Model once = model;
        recoverModel(model);
        EXPECT_EQ(versionAt(model.archive.placed), versionAt(once.archive.placed)) << label;
        EXPECT_EQ(versionAt(model.folder.placed), versionAt(once.folder.placed)) << label;
    });
}

// The same cuts with the journal damaged (read as none): no old one is ever
// removed while it is the only one there is, and where there were both old
// ones the two paths end with a matching pair.
TEST(RecoverPlacement, EveryCutWithADamagedJournalKeepsTheOldFolder) {
    afterEveryCut(true, [](const Scenario& s, std::size_t, std::size_t, Model& model, const std::string& label) {
        const std::optional<Version> archive = versionAt(model.archive.placed);
        const std::optional<Version> folder = versionAt(model.folder.placed);
        if (s.hadOldFolder) EXPECT_TRUE(folder.has_value()) << label;
        if (s.hadOldArchive && s.hadOldFolder) {
            EXPECT_TRUE((archive == Version::old && folder == Version::old) ||
                        (archive == Version::fresh && folder == Version::fresh))
                << label;
        }
    });
}

}  // namespace
}  // namespace handover
