#include "core/unit_recovery.h"

namespace handover {
namespace {

// Nothing is touched: whatever still stands may be all there is of either.
PlacementSteps lost() {
    PlacementSteps steps;
    steps.lost = true;
    return steps;
}

PlacementSteps foreign() {
    PlacementSteps steps;
    steps.foreign = true;
    return steps;
}

// Going back: whatever was kept of the old one returns to its path; with
// nothing kept, the path holds the old one still, or, where there was none,
// the new one, which goes. Where the journal names them by identity, only
// the old one it names goes back, over nothing or the new one it names, and
// only that new one is removed: whatever else stands is none of the
// switch's (a journal left from another time) and stays, and a set-aside
// entry that is not the old one is sorted as a leftover.
PlacementSteps goBack(bool hadOld, const PlacementLeftovers& at) {
    PlacementSteps steps;
    steps.removeReady = at.ready;
    const bool setAsideIsOld = at.setAside && (!at.identified || at.setAsideIsOld);
    if (at.setAside && at.setAsideIsPlaced) {
        // The old archive never left its path: its second name goes.
        steps.removeSetAside = true;
    } else if (setAsideIsOld) {
        if (at.placed && at.identified && !at.placedIsNew) return foreign();
        steps.putBack = true;
    } else if (at.setAside) {
        steps.putBack = !at.placed;
        steps.removeSetAside = at.placed;
    } else if (at.placed && !hadOld) {
        steps.removePlaced = !at.identified || at.placedIsNew;
    } else if (!at.placed && hadOld) {
        return lost();
    }
    return steps;
}

// Going forward: both new ones were in place, so what was kept goes.
PlacementSteps goForward(const PlacementLeftovers& at) {
    PlacementSteps steps;
    if (!at.placed) return lost();
    steps.removeReady = at.ready;
    steps.removeSetAside = at.setAside;
    return steps;
}

// No swap under way: a set-aside one whose path names nothing goes back,
// as the only whole one there is; anything else kept is a leftover.
PlacementSteps sortLeftovers(const PlacementLeftovers& at) {
    PlacementSteps steps;
    steps.removeReady = at.ready;
    if (at.setAside && !at.placed) {
        steps.putBack = true;
    } else {
        steps.removeSetAside = at.setAside;
    }
    return steps;
}

}  // namespace

UnitFinish finishOf(const UnitJournal& journal, const PlacementLeftovers& archive, const PlacementLeftovers& folder) {
    if (archive.placedIsNew && folder.placedIsNew) return UnitFinish::forward;
    return journal.finish;
}

PlacementSteps recoverPlacement(std::optional<UnitFinish> finish, bool hadOld, const PlacementLeftovers& leftovers) {
    if (!finish) return sortLeftovers(leftovers);
    return *finish == UnitFinish::back ? goBack(hadOld, leftovers) : goForward(leftovers);
}

UnitSteps recoverUnit(const std::optional<UnitJournal>& journal, const PlacementLeftovers& archive,
                      const PlacementLeftovers& folder) {
    UnitSteps steps;
    if (journal) {
        steps.finish = finishOf(*journal, archive, folder);
        steps.archive = recoverPlacement(steps.finish, journal->hadOldArchive, archive);
        steps.folder = recoverPlacement(steps.finish, journal->hadOldFolder, folder);
        return steps;
    }
    // Without a usable journal, an old folder set aside beside a placed one
    // is a switch cut off midway (a finished one removed it before its
    // journal), unless the archive was replaced too: its old one set aside
    // beside another, not kept as a second name of the one that stands.
    // Going back loses nothing; removing would take the only old folder.
    const bool archiveReplaced = archive.setAside && archive.placed && !archive.setAsideIsPlaced;
    if (folder.setAside && folder.placed && !archiveReplaced) {
        // Whether an old archive stood is not known: whatever stands at its
        // path stays, and nothing is missed where nothing stands.
        steps.finish = UnitFinish::back;
        steps.archive = goBack(archive.placed, archive);
        steps.folder = goBack(true, folder);
        return steps;
    }
    steps.archive = sortLeftovers(archive);
    steps.folder = sortLeftovers(folder);
    return steps;
}

}  // namespace handover
