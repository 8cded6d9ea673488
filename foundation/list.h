// The one container of the system: a doubly linked list whose elements come
// from a pool per element type, refilled 16 at a time and never returned to
// the heap. Iterators stay valid while their element stays in the list.
// A pool hands out cells of exactly its element's size, and a cell goes back
// only to the pool it came from: the element type is final, and a request of
// any other size is served by the heap and given back to it.
#ifndef FOUNDATION_LIST_H
#define FOUNDATION_LIST_H

#include <cstddef>
#include <new>
#include <utility>

#include "foundation/pool_release.h"

template <class T>
class generic_list;

template <class T>
class list_elem final {
public:
    explicit list_elem(const T& v) : next(nullptr), prev(nullptr), value(v) {}
    explicit list_elem(T&& v) : next(nullptr), prev(nullptr), value(std::move(v)) {}

    static void* operator new(size_t size);
    static void operator delete(void* p, size_t size);

    list_elem* next;
    list_elem* prev;
    T value;
};

// The element pool of one element type: blocks of 16 cells, a free list of
// released cells (the last released is taken first). Every cell it holds is
// either handed out or on its free list.
template <class T>
class list_pool {
public:
    static constexpr int block_size = 16;

    union cell {
        cell* next_free;
        alignas(list_elem<T>) unsigned char bytes[sizeof(list_elem<T>)];
    };
    struct block {
        block* next;
        cell cells[block_size];
    };

    static void* take() {
        if (!free_head) refill();
        cell* c = free_head;
        free_head = c->next_free;
        outstanding++;
        return c;
    }

    // Takes back a cell that take() handed out.
    static void give(void* p) {
        cell* c = static_cast<cell*>(p);
        c->next_free = free_head;
        free_head = c;
        outstanding--;
    }

    static int blocks_taken() { return block_count; }

    // What the pool holds (for tests and diagnostics): its blocks, the
    // cells handed out and the cells on its free list, counted by walking
    // it. Cells handed out plus free cells are always the blocks' cells.
    struct figures {
        int blocks;
        int outstanding;
        int free;
    };
    static figures state() {
        int free = 0;
        for (const cell* c = free_head; c; c = c->next_free) free++;
        return {block_count, outstanding, free};
    }

    // Frees every block when no element of this type is in use (the
    // sanitizer build calls it at exit).
    static void release() {
        if (outstanding != 0) return;  // elements still in use keep their blocks
        while (blocks) {
            block* b = blocks;
            blocks = b->next;
            ::operator delete(b);
        }
        free_head = nullptr;
        block_count = 0;
    }

private:
    static void refill() {
        block* b = static_cast<block*>(::operator new(sizeof(block)));
        b->next = blocks;
        blocks = b;
        block_count++;
        for (int i = block_size - 1; i >= 0; i--) {
            b->cells[i].next_free = free_head;
            free_head = &b->cells[i];
        }
        register_pool_release(&list_pool::release);
    }

    inline static cell* free_head = nullptr;
    inline static block* blocks = nullptr;
    inline static int block_count = 0;
    inline static int outstanding = 0;
};

// The size the language passes to a class's sized delete is the one it
// passed to its new, so a cell and a heap block each go back where they
// came from.
template <class T>
void* list_elem<T>::operator new(size_t size) {
    if (size != sizeof(list_elem<T>)) return ::operator new(size);
    return list_pool<T>::take();
}

template <class T>
void list_elem<T>::operator delete(void* p, size_t size) {
    if (!p) return;
    if (size != sizeof(list_elem<T>)) {
        ::operator delete(p);
        return;
    }
    list_pool<T>::give(p);
}

template <class T>
class generic_list {
public:
    using elem = list_elem<T>;

    class iterator {
    public:
        iterator() : e(nullptr) {}
        explicit iterator(elem* p) : e(p) {}
        T& operator*() const { return e->value; }
        T* operator->() const { return &e->value; }
        iterator& operator++() {
            e = e->next;
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            e = e->next;
            return old;
        }
        iterator& operator--() {
            e = e->prev;
            return *this;
        }
        iterator operator--(int) {
            iterator old = *this;
            e = e->prev;
            return old;
        }
        bool operator==(const iterator& o) const { return e == o.e; }
        bool operator!=(const iterator& o) const { return e != o.e; }
        elem* element() const { return e; }

    private:
        elem* e;
    };

    class const_iterator {
    public:
        const_iterator() : e(nullptr) {}
        explicit const_iterator(const elem* p) : e(p) {}
        const_iterator(const iterator& it) : e(it.element()) {}
        const T& operator*() const { return e->value; }
        const T* operator->() const { return &e->value; }
        const_iterator& operator++() {
            e = e->next;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator old = *this;
            e = e->next;
            return old;
        }
        const_iterator& operator--() {
            e = e->prev;
            return *this;
        }
        const_iterator operator--(int) {
            const_iterator old = *this;
            e = e->prev;
            return old;
        }
        bool operator==(const const_iterator& o) const { return e == o.e; }
        bool operator!=(const const_iterator& o) const { return e != o.e; }

    private:
        const elem* e;
    };

    generic_list() = default;
    generic_list(const generic_list& other) {
        for (const elem* p = other.head; p; p = p->next) push_back(p->value);
    }
    generic_list& operator=(const generic_list& other) {
        if (this == &other) return *this;
        clear();
        for (const elem* p = other.head; p; p = p->next) push_back(p->value);
        return *this;
    }
    ~generic_list() { clear(); }

    void clear() {
        elem* p = head;
        while (p) {
            elem* next = p->next;
            delete p;
            p = next;
        }
        head = tail = nullptr;
        count = 0;
    }

    bool empty() const { return count == 0; }
    int size() const { return count; }

    iterator begin() { return iterator(head); }
    iterator end() { return iterator(); }
    iterator last() { return iterator(tail); }
    const_iterator begin() const { return const_iterator(head); }
    const_iterator end() const { return const_iterator(); }
    const_iterator last() const { return const_iterator(tail); }

    T& front() { return head->value; }
    T& back() { return tail->value; }
    const T& front() const { return head->value; }
    const T& back() const { return tail->value; }

    T* at(unsigned n) {
        if (n >= static_cast<unsigned>(count)) return nullptr;
        elem* p = head;
        while (n--) p = p->next;
        return &p->value;
    }
    const T* at(unsigned n) const { return const_cast<generic_list*>(this)->at(n); }

    iterator push_back(const T& v) { return link_back(new elem(v)); }
    iterator push_back(T&& v) { return link_back(new elem(std::move(v))); }
    iterator push_front(const T& v) { return link_front(new elem(v)); }
    iterator push_front(T&& v) { return link_front(new elem(std::move(v))); }

    // A new element before `position`; before the end position it appends.
    iterator insert(iterator position, const T& v) {
        elem* at_pos = position.element();
        if (!at_pos) return push_back(v);
        elem* e = new elem(v);
        e->prev = at_pos->prev;
        e->next = at_pos;
        at_pos->prev = e;
        if (e->prev)
            e->prev->next = e;
        else
            head = e;
        count++;
        return iterator(e);
    }

    iterator erase(iterator position) {
        elem* e = position.element();
        elem* next = e->next;
        if (e->prev)
            e->prev->next = e->next;
        else
            head = e->next;
        if (e->next)
            e->next->prev = e->prev;
        else
            tail = e->prev;
        delete e;
        count--;
        return iterator(next);
    }

    void pop_front() { erase(begin()); }
    void pop_back() { erase(last()); }

    static bool same_element(const elem* a, const elem* b) { return a == b; }

    static const generic_list null;

private:
    iterator link_back(elem* e) {
        e->prev = tail;
        if (tail)
            tail->next = e;
        else
            head = e;
        tail = e;
        count++;
        return iterator(e);
    }

    iterator link_front(elem* e) {
        e->next = head;
        if (head)
            head->prev = e;
        else
            tail = e;
        head = e;
        count++;
        return iterator(e);
    }

    elem* head = nullptr;
    elem* tail = nullptr;
    int count = 0;
};

template <class T>
const generic_list<T> generic_list<T>::null;

class str;
class timeout;
using list_str = generic_list<str>;
using elem_str = list_elem<str>;
using list_timeoutp = generic_list<timeout*>;
using elem_timeoutp = list_elem<timeout*>;

#endif
