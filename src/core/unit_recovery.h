// How a run finishes a unit swap that an earlier run left cut off: a pure
// decision over the journal and what stands at each placement's paths.
//
// A unit is two placements, the archive and its app.asar.unpacked folder,
// each with three paths: the placed path (the old one's, where the new one
// goes), the set-aside path (<placed>.handover-old: the old one kept there,
// by a hard link or a rename, while the switch may still go back) and the
// ready path (<placed>.handover-new: a copy of the new one, written before
// the switch when it comes from another volume). With a journal the run
// finishes the way it says, touching only what the switch moved where the
// journal names it by identity. Without one (none, or a damaged one), a
// folder set aside beside a placed one while the archive has not been
// replaced is a switch cut off midway, which goes back; anything else is
// sorted as the archive's leftovers always were: a set-aside one with
// nothing in its place goes back, the rest goes.
#pragma once

#include <optional>

#include "core/unit_journal.h"

namespace handover {

// What stands at one placement's paths.
struct PlacementLeftovers {
    bool placed = false;
    bool setAside = false;
    // The set-aside path and the placed path name one file: the hard link
    // that keeps the old archive, made before the new one replaced it.
    bool setAsideIsPlaced = false;
    bool ready = false;
    // The journal names, by identity, the new one the switch puts at the
    // placed path and the old one it sets aside (where one stood); false
    // without a journal, or for one that names none.
    bool identified = false;
    // The placed path names the very new one the journal names.
    bool placedIsNew = false;
    // The set-aside path names the very old one the journal names.
    bool setAsideIsOld = false;

    bool operator==(const PlacementLeftovers& other) const {
        return placed == other.placed && setAside == other.setAside && setAsideIsPlaced == other.setAsideIsPlaced &&
               ready == other.ready && identified == other.identified && placedIsNew == other.placedIsNew &&
               setAsideIsOld == other.setAsideIsOld;
    }
};

// The steps that finish one placement, taken in this order.
struct PlacementSteps {
    // The ready copy goes: it was never put in place, or it was and its
    // name is gone with the rename.
    bool removeReady = false;
    // What stands at the placed path goes, and nothing comes back: going
    // back to a placement that had no old one.
    bool removePlaced = false;
    // The set-aside one is renamed back onto the placed path, replacing
    // what stands there (the new one) when `placed` is true.
    bool putBack = false;
    // The set-aside one goes: the placed path holds the one to keep.
    bool removeSetAside = false;
    // The one to keep is nowhere: the old one was neither at its path nor
    // set aside when going back, or the new one was gone when going forward.
    // No other step is taken: what stands may be all there is of either.
    bool lost = false;
    // The old one would go back over what stands at the placed path, which
    // is not the new one the journal names: no other step is taken, as what
    // stands is none of the switch's.
    bool foreign = false;

    bool operator==(const PlacementSteps& other) const {
        return removeReady == other.removeReady && removePlaced == other.removePlaced && putBack == other.putBack &&
               removeSetAside == other.removeSetAside && lost == other.lost && foreign == other.foreign;
    }
};

// The steps for both placements, and the way the unit is finished (nothing:
// no switch was under way, and the leftovers are sorted).
struct UnitSteps {
    std::optional<UnitFinish> finish;
    PlacementSteps archive;
    PlacementSteps folder;
};

// Which way a journal's cut-off switch is finished: as the journal says,
// but a switch that has put both new ones in place was complete, whatever
// the journal had yet to say (a run cut off between the last rename and the
// journal's "forward"): it is finished forward, never undone, as going back
// would put the older release in place of a whole new one.
UnitFinish finishOf(const UnitJournal& journal, const PlacementLeftovers& archive, const PlacementLeftovers& folder);

// The steps for one placement. `finish` is the journal's (nothing: no
// journal); `hadOld` is the journal's word on whether an old one stood at
// the placed path before the switch (unused without a journal).
PlacementSteps recoverPlacement(std::optional<UnitFinish> finish, bool hadOld, const PlacementLeftovers& leftovers);

// The steps for the unit: by its journal (nothing: none, or a damaged one).
UnitSteps recoverUnit(const std::optional<UnitJournal>& journal, const PlacementLeftovers& archive,
                      const PlacementLeftovers& folder);

}  // namespace handover
