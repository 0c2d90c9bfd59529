#include "core/unit_recovery.h"

namespace handover {
namespace {

// Nothing is touched: whatever still stands may be all there is of either.
PlacementSteps lost() {
    PlacementSteps steps;
    steps.lost = true;
    return steps;
}

// Going back: whatever was kept of the old one returns to its path; with
// nothing kept, the path holds the old one still, or, where there was none,
// the new one, which goes.
PlacementSteps goBack(bool hadOld, const PlacementLeftovers& at) {
    PlacementSteps steps;
    steps.removeReady = at.ready;
    if (at.setAside && at.setAsideIsPlaced) {
        // The old archive never left its path: its second name goes.
        steps.removeSetAside = true;
    } else if (at.setAside) {
        steps.putBack = true;
    } else if (at.placed && !hadOld) {
        steps.removePlaced = true;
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

}  // namespace handover
