#pragma once

#include <cassert>

namespace tallio {

// The mode of the history store's connection: whether batches share a group's transaction,
// whether the event table's secondary indexes are in place, and whether the day sums the
// store holds cover every stored event. It changes only through the transitions below.
//
// Group of batches:
//   closed        --groupBegun-->       open
//   open          --groupCommitted-->   closed
//   open          --groupLost-->        lost    the database rolled the group back after a
//                                               failed batch, or the batch could not be taken back
//   lost          --lossReported-->     closed  the next commit throws instead of committing
//   lost          --groupBegun-->       openAfterLoss
//   openAfterLoss --groupCommitted-->   lost    the loss stays to be reported by a later commit
//   openAfterLoss --groupLost-->        lost
//   any           --groupRolledBack-->  closed
//
// Event table:
//   mayBeEmpty      --eventsFound-->     indexed          a group began on a table with events
//   mayBeEmpty      --indexesDropped-->  indexesDeferred  a group began on an empty table: a
//                                                         first import stores its events first
//                                                         (should that group roll back, the
//                                                         indexes are back: building them again
//                                                         then finds them in place)
//   indexesDeferred --indexesBuilt-->    indexed          only while no group is open
//
// Day sums held by the store:
//   partial  --indexesDropped-->    complete  every event stored from an empty table on is
//                                             added to them, so a day without sums has no events
//   complete --dayTotalsDropped-->  partial   a failed batch or a rolled-back group, whose
//                                             events the sums may count
//
// So complete day sums come only with indexesDeferred or indexed (they begin where the
// indexes are dropped); any group state goes with any event table state.
class HistoryStoreMode final {
public:
    enum class Group { closed, open, lost, openAfterLoss };
    enum class EventTable { mayBeEmpty, indexesDeferred, indexed };

    Group group() const { return group_; }
    // Whether batches go into the open group's transaction.
    bool groupOpen() const { return group_ == Group::open || group_ == Group::openAfterLoss; }
    EventTable eventTable() const { return eventTable_; }
    bool dayTotalsComplete() const { return dayTotalsComplete_; }

    void groupBegun() {
        assert(!groupOpen());
        group_ = group_ == Group::lost ? Group::openAfterLoss : Group::open;
    }
    void groupCommitted() {
        assert(groupOpen());
        group_ = group_ == Group::openAfterLoss ? Group::lost : Group::closed;
    }
    void groupLost() {
        assert(groupOpen());
        group_ = Group::lost;
    }
    void lossReported() {
        assert(group_ == Group::lost);
        group_ = Group::closed;
    }
    void groupRolledBack() { group_ = Group::closed; }

    void eventsFound() {
        assert(eventTable_ == EventTable::mayBeEmpty);
        eventTable_ = EventTable::indexed;
    }
    void indexesDropped() {
        assert(eventTable_ == EventTable::mayBeEmpty);
        eventTable_ = EventTable::indexesDeferred;
        dayTotalsComplete_ = true;
    }
    void indexesBuilt() {
        assert(eventTable_ == EventTable::indexesDeferred && !groupOpen());
        eventTable_ = EventTable::indexed;
    }

    void dayTotalsDropped() { dayTotalsComplete_ = false; }

private:
    Group group_ = Group::closed;
    EventTable eventTable_ = EventTable::mayBeEmpty;
    bool dayTotalsComplete_ = false;
};

}  // namespace tallio
