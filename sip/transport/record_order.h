// The order in which kept records of one owner give way (record_owner),
// oldest first, threaded through the records themselves: each record holds
// the links of the one order it is in, so that an order costs no allocation
// per record and a record leaves it in constant time. The records live in
// the cells of a generic_list, which keep their addresses while the record
// is kept; the order hands out the list's own iterators, and the store
// unlinks a record from its order before it erases it from the list.
//
// A record is in at most one order at a time, the one its owner names: the
// store says which order a record is unlinked from. A record copied or
// moved into a new place is in no order there.
#ifndef SIP_TRANSPORT_RECORD_ORDER_H
#define SIP_TRANSPORT_RECORD_ORDER_H

#include "foundation/list.h"

template <class Record>
class order_link {
public:
    order_link() = default;
    order_link(const order_link&) {}
    order_link& operator=(const order_link&) { return *this; }

    list_elem<Record>* prev = nullptr;
    list_elem<Record>* next = nullptr;
};

// `Link` names the member of Record that holds its links.
template <class Record, order_link<Record> Record::*Link>
class record_order {
public:
    using iterator = typename generic_list<Record>::iterator;

    record_order() = default;
    record_order(const record_order&) = delete;
    record_order& operator=(const record_order&) = delete;

    // The oldest record; the list's end() when the order is empty.
    iterator oldest() const { return iterator(head); }
    // The record one younger than `it`; end() after the youngest.
    static iterator after(iterator it) { return iterator(links(it.element()).next); }

    // Whether the record at `it` is in this order (it is in no other then).
    bool holds(iterator it) const { return links(it.element()).prev || head == it.element(); }

    // Enters the record at `it`, in no order yet, as the youngest.
    void push_back(iterator it) { link(it.element(), tail, nullptr); }
    // Enters it after `before`, which is in the order (as the oldest when
    // `before` is end()).
    void insert_after(iterator before, iterator it) {
        list_elem<Record>* const prev = before.element();
        link(it.element(), prev, prev ? links(prev).next : head);
    }

    // Takes the record at `it` out of the order; nothing when it is not in it.
    void unlink(iterator it) {
        if (!holds(it)) return;
        order_link<Record>& l = links(it.element());
        if (l.prev)
            links(l.prev).next = l.next;
        else
            head = l.next;
        if (l.next)
            links(l.next).prev = l.prev;
        else
            tail = l.prev;
        l.prev = l.next = nullptr;
    }

private:
    static order_link<Record>& links(list_elem<Record>* e) { return e->value.*Link; }

    void link(list_elem<Record>* e, list_elem<Record>* prev, list_elem<Record>* next) {
        order_link<Record>& l = links(e);
        l.prev = prev;
        l.next = next;
        if (prev)
            links(prev).next = e;
        else
            head = e;
        if (next)
            links(next).prev = e;
        else
            tail = e;
    }

    list_elem<Record>* head = nullptr;
    list_elem<Record>* tail = nullptr;
};

#endif
