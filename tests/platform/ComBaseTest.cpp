/*
 * Checks reference counting and interface lookup in ComObject and ComPtr by means of one small
 * object that implements two interfaces. The object reports its current count on request and adds
 * one to an int in the fixture when it is destroyed, so a test can follow a reference from the
 * moment a pointer takes it until the object goes. The interface ids are bound to their types at
 * global scope before the object's class names those interfaces. The last test uses an object
 * whose constructor throws, to see what creation returns.
 */
#include <platform/ComBase.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// {5A1B7C2E-0D3F-4E55-9A61-2C7B8D9E0F11}
const IID IID_IFirst = {0x5a1b7c2e, 0x0d3f, 0x4e55, {0x9a, 0x61, 0x2c, 0x7b, 0x8d, 0x9e, 0x0f, 0x11}};
// {6B2C8D3F-1E40-4F66-8B72-3D8C9EAF1022}
const IID IID_ISecond = {0x6b2c8d3f, 0x1e40, 0x4f66, {0x8b, 0x72, 0x3d, 0x8c, 0x9e, 0xaf, 0x10, 0x22}};
// {7C3D9E40-2F51-4077-9C83-4E9DAFB02133}
const IID IID_INotImplemented = {
    0x7c3d9e40, 0x2f51, 0x4077, {0x9c, 0x83, 0x4e, 0x9d, 0xaf, 0xb0, 0x21, 0x33}};

struct IFirst : public IUnknown {
    STDMETHOD_(int, first)() PURE;

protected:
    // Protected and non-virtual, so code that holds an interface pointer cannot delete through it
    // and has to end its use with Release().
    ~IFirst() = default;
};

struct ISecond : public IUnknown {
    STDMETHOD_(int, second)() PURE;

protected:
    ~ISecond() = default;
};

struct INotImplemented : public IUnknown {
protected:
    ~INotImplemented() = default;
};

}  // namespace

TORVEN_INTERFACE_ID(IFirst, IID_IFirst);
TORVEN_INTERFACE_ID(ISecond, IID_ISecond);
TORVEN_INTERFACE_ID(INotImplemented, IID_INotImplemented);

namespace {

using torven::ComObject;
using torven::ComPtr;

// Counts its own life: the test sees every reference it takes or gives back.
class Counted : public ComObject<Counted, IFirst, ISecond> {
public:
    // Keeps a reference to the caller's int, which has to outlive the object because the
    // destructor writes to it.
    explicit Counted(int& destructions) noexcept : destroyed(destructions) {}
    ~Counted() override { ++destroyed; }

    STDMETHODIMP_(int) first() override { return 1; }
    STDMETHODIMP_(int) second() override { return 2; }

    // Release() returns the count left after it and cancels the AddRef() before it, so the answer
    // is the count as it stood: with one holder it goes 1, 2, 1 and returns 1.
    ULONG references() {
        AddRef();
        return Release();
    }
    IUnknown* unknown() { return identity(); }

private:
    int& destroyed;
};

class ComBase : public ::testing::Test {
protected:
    // The test's own reference is taken by the ComPtr.
    ComPtr<Counted> make() { return ComPtr<Counted>(torven::newComObject<Counted>(destroyed)); }
    int destroyed = 0;
};

TEST_F(ComBase, QueryInterfaceAnswersFromTheMapInOrder) {
    ComPtr<Counted> object = make();
    // Counted inherits IUnknown once through each interface, so a direct conversion would be
    // ambiguous. Going through IFirst picks the one that stands for the object's identity.
    IUnknown* asFirst = static_cast<IFirst*>(object.get());

    const struct {
        const char* legend;
        const IID* iid;
        HRESULT result;
        void* pointer;
    } cases[] = {
        {"IUnknown is the first interface's pointer", &IID_IUnknown, S_OK, asFirst},
        {"the first interface", &IID_IFirst, S_OK, static_cast<IFirst*>(object.get())},
        {"the second interface", &IID_ISecond, S_OK, static_cast<ISecond*>(object.get())},
        {"an interface not listed", &IID_INotImplemented, E_NOINTERFACE, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        // Starts non-null so that a refused query which left the output alone would be noticed.
        void* answer = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(object->QueryInterface(*c.iid, &answer), c.result);
        EXPECT_EQ(answer, c.pointer);
        if (answer != nullptr) {
            static_cast<IUnknown*>(answer)->Release();
        }
        EXPECT_EQ(object->references(), 1u) << "a query takes exactly the reference it hands out";
    }
    EXPECT_EQ(object->QueryInterface(IID_IFirst, nullptr), E_POINTER);
    EXPECT_EQ(object->unknown(), asFirst);
}

TEST_F(ComBase, TheLastReleaseDestroys) {
    ComPtr<Counted> object = make();
    {
        // The count is 1 from make(), 2 after queryTo(), 1 after reset() and 0 once this pointer
        // leaves the inner scope, which is why the last check stands outside it.
        ComPtr<ISecond> second;
        ASSERT_EQ(object.queryTo(second), S_OK);
        EXPECT_EQ(second->second(), 2);
        EXPECT_EQ(object->references(), 2u);
        object.reset();
        EXPECT_EQ(destroyed, 0) << "the second interface still holds the object";
    }
    EXPECT_EQ(destroyed, 1);
}

TEST_F(ComBase, ComPtrHoldsExactlyOneReference) {
    ComPtr<Counted> object = make();
    const struct {
        const char* legend;
        void (*act)(ComPtr<Counted>& original, std::vector<ComPtr<Counted>>& copies);
        // The count expected while the copies are still alive; clearing them must bring it back to
        // 1.
        ULONG references;
    } cases[] = {
        {"copy construction adds one",
         [](ComPtr<Counted>& o, std::vector<ComPtr<Counted>>& c) { c.push_back(o); }, 2},
        {"copy assignment adds one",
         [](ComPtr<Counted>& o, std::vector<ComPtr<Counted>>& c) {
             c.emplace_back();
             c.back() = o;
         },
         2},
        {"self-assignment keeps one",
         [](ComPtr<Counted>& o, std::vector<ComPtr<Counted>>&) {
             // Source and target are the same pointer. Releasing before taking the new reference
             // would drop the only one and destroy the object.
             ComPtr<Counted>& same = o;
             o = same;
         },
         1},
        {"a move transfers",
         [](ComPtr<Counted>& o, std::vector<ComPtr<Counted>>& c) {
             // The move leaves the original empty with the count at 1; assigning back refills it
             // and makes 2. The loop needs the original filled again for the next case.
             c.push_back(std::move(o));
             o = c.back();
         },
         2},
        {"copyTo hands out one more",
         [](ComPtr<Counted>& o, std::vector<ComPtr<Counted>>& c) {
             Counted* raw = nullptr;
             ASSERT_EQ(o.copyTo(&raw), S_OK);
             c.emplace_back();
             // attach() takes over the reference that copyTo() handed out and adds none, so the
             // count stays at 2.
             c.back().attach(raw);
         },
         2},
        {"conversion to a base interface adds one",
         [](ComPtr<Counted>& o, std::vector<ComPtr<Counted>>&) {
             const ComPtr<IFirst> first = o;
             EXPECT_EQ(first->first(), 1);
         },
         1},
        {"detach and attach keep the count",
         [](ComPtr<Counted>& o, std::vector<ComPtr<Counted>>&) { o.attach(o.detach()); }, 1},
        {"put releases what was held first",
         [](ComPtr<Counted>& o, std::vector<ComPtr<Counted>>& c) {
             c.push_back(o);
             // The copy raises the count to 2, and put() gives that reference back before exposing
             // the empty slot.
             Counted** slot = c.back().put();
             EXPECT_EQ(*slot, nullptr);
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        std::vector<ComPtr<Counted>> copies;
        c.act(object, copies);
        ASSERT_TRUE(object);
        EXPECT_EQ(object->references(), c.references);
        copies.clear();
        EXPECT_EQ(object->references(), 1u);
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(object.copyTo(nullptr), E_POINTER);
}

TEST_F(ComBase, QueryToAnEmptyPointerFails) {
    const ComPtr<Counted> empty;
    // The temporary from make() ends with this statement, so `first` is left as the only holder
    // and emptying it destroys the object.
    ComPtr<IFirst> first = ComPtr<IFirst>(make().get());
    EXPECT_EQ(empty.queryTo(first), E_POINTER);
    EXPECT_FALSE(first) << "the output is emptied";
    EXPECT_EQ(destroyed, 1);
}

// An object whose own construction runs out of memory (copying a string, say) is
// answered as no memory, not let out of a function that cannot throw.
TEST_F(ComBase, AConstructionThatRunsOutOfMemoryMakesNothing) {
    struct Greedy final : torven::ComObject<Greedy, IFirst> {
        explicit Greedy(int& made) {
            // Counted before the throw, so the test can tell that the constructor was entered once
            // and that null was not returned without trying.
            ++made;
            throw std::bad_alloc();
        }
        STDMETHODIMP_(int) first() override { return 0; }
    };
    int made = 0;
    EXPECT_EQ(torven::newComObject<Greedy>(made), nullptr);
    EXPECT_EQ(made, 1);
}

}  // namespace
