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
    steps.push_back([](Model& m) { m.archive.setAside.reset(); });
    steps.push_back([](Model& m) { m.folder.setAside.reset(); });
    steps.push_back([](Model& m) { m.journal.reset(); });
    return steps;
}

// What stands, as the stage finds it; `newOne` is what the journal says the
// switch puts at the placed path (nothing without a journal).
PlacementLeftovers leftoversOf(const Placement& p, std::optional<FileIdentity> newOne) {
    PlacementLeftovers at;
    at.placed = p.placed.has_value();
    at.setAside = p.setAside.has_value();
    at.setAsideIsPlaced = at.placed && at.setAside && p.placed->file == p.setAside->file;
    at.ready = p.ready.has_value();
    at.placedIsNew = newOne && at.placed && FileIdentity{7, static_cast<unsigned long long>(p.placed->file)} == *newOne;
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
    const PlacementLeftovers archive =
        leftoversOf(m.archive, m.journal ? std::optional<FileIdentity>(m.journal->newArchive) : std::nullopt);
    const PlacementLeftovers folder =
        leftoversOf(m.folder, m.journal ? std::optional<FileIdentity>(m.journal->newFolder) : std::nullopt);
    const std::optional<UnitFinish> finish =
        m.journal ? std::optional<UnitFinish>(finishOf(*m.journal, archive, folder)) : std::nullopt;
    const bool hadOldArchive = m.journal && m.journal->hadOldArchive;
    const bool hadOldFolder = m.journal && m.journal->hadOldFolder;
    const bool archiveDone = recover(m.archive, recoverPlacement(finish, hadOldArchive, archive));
    const bool folderDone = recover(m.folder, recoverPlacement(finish, hadOldFolder, folder));
    ASSERT_TRUE(archiveDone && folderDone);
    m.journal.reset();
}

std::optional<Version> versionAt(const Slot& slot) {
    return slot ? std::optional<Version>(slot->version) : std::nullopt;
}

// The invariant: once the next run has finished, the two paths hold the old
// pair (or nothing where there was none) or the new pair, and no work path
// is left.
TEST(RecoverPlacement, EveryCutOfTheSwapEndsInAMatchingPair) {
    for (int bits = 0; bits < 32; ++bits) {
        const Scenario s{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0, (bits & 16) != 0};
        if (!s.hadOldArchive && s.archiveLinked) continue;
        const auto steps = swapSteps(s);
        for (std::size_t cut = 0; cut <= steps.size(); ++cut) {
            Model model = startingModel(s);
            for (std::size_t i = 0; i < cut; ++i) steps[i](model);
            recoverModel(model);
            const std::string label = "scenario " + std::to_string(bits) + " cut after " + std::to_string(cut);
            const std::optional<Version> archive = versionAt(model.archive.placed);
            const std::optional<Version> folder = versionAt(model.folder.placed);
            const bool oldPair = archive == (s.hadOldArchive ? std::optional<Version>(Version::old) : std::nullopt) &&
                                 folder == (s.hadOldFolder ? std::optional<Version>(Version::old) : std::nullopt);
            const bool newPair = archive == Version::fresh && folder == Version::fresh;
            EXPECT_TRUE(oldPair || newPair) << label;
            // Once both new ones are in place, the swap is never undone,
            // whether or not the journal has said so yet.
            if (cut >= steps.size() - 4) EXPECT_TRUE(newPair) << label;
            for (const Placement* p : {&model.archive, &model.folder}) {
                EXPECT_FALSE(p->setAside) << label;
                EXPECT_FALSE(p->ready) << label;
            }
            // A second recovery finds nothing more to do.
            const Model once = model;
            recoverModel(model);
            EXPECT_EQ(versionAt(model.archive.placed), versionAt(once.archive.placed)) << label;
            EXPECT_EQ(versionAt(model.folder.placed), versionAt(once.folder.placed)) << label;
        }
    }
}

}  // namespace
}  // namespace handover
