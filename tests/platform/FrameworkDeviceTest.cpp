// What the framework device and its requests promise the driver: the instance
// identifier's size convention, and a request completed exactly once.
#include "FrameworkTestSupport.h"

namespace {

using frameworktest::FrameworkTest;
using standin::FrameworkHost;
using torven::ComPtr;

using Device = FrameworkTest;

TEST_F(Device, RetrievesTheInstanceIdentifierByTheSizeConvention) {
    const DWORD needed = static_cast<DWORD>(frameworktest::instanceId.size() + 1);
    constexpr HRESULT shortBuffer = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    struct Case {
        const char* legend;
        bool buffer;
        DWORD size;
        HRESULT expected;
        DWORD sizeAfter;
        bool filled;
    } const cases[] = {
        {"a size query", false, 0, S_OK, needed, false},
        {"a size query with a size", false, needed, E_INVALIDARG, needed, false},
        {"a buffer of exactly the size", true, needed, S_OK, needed, true},
        {"a buffer one character short", true, needed - 1, shortBuffer, needed, false},
        {"an empty buffer", true, 0, shortBuffer, needed, false},
        {"a larger buffer", true, 1024, S_OK, needed, true},
    };
    std::unique_ptr<FrameworkHost> host = startHost();
    ASSERT_TRUE(host);
    ComPtr<IWDFFile> file;
    ASSERT_EQ(host->createFile(file), S_OK);
    const ComPtr<IWDFDevice> device = deviceOf(file.get());
    for (const Case& c : cases) {
        std::wstring buffer(1024, L'#');
        DWORD size = c.size;
        EXPECT_EQ(device->RetrieveDeviceInstanceId(c.buffer ? &buffer[0] : nullptr, &size),
                  c.expected)
            << c.legend;
        EXPECT_EQ(size, c.sizeAfter) << c.legend;
        if (c.filled) {
            EXPECT_STREQ(buffer.c_str(), frameworktest::instanceId.c_str()) << c.legend;
        } else {
            EXPECT_EQ(buffer, std::wstring(1024, L'#')) << c.legend << ": the buffer was written";
        }
    }
    WCHAR one[1];
    EXPECT_EQ(device->RetrieveDeviceInstanceId(one, nullptr), E_POINTER);
    host->closeFile(file);
}

TEST_F(Device, AnswersItsTwoInterfacesAndNoPowerActionOutsideATransition) {
    std::unique_ptr<FrameworkHost> host = startHost();
    ASSERT_TRUE(host);
    ComPtr<IWDFFile> file;
    ASSERT_EQ(host->createFile(file), S_OK);
    const ComPtr<IWDFDevice> device = deviceOf(file.get());
    ComPtr<IWDFDevice2> device2;
    ASSERT_EQ(device.queryTo(device2), S_OK);
    EXPECT_EQ(static_cast<IWDFDevice*>(device2.get()), device.get());
    ComPtr<IWDFObject> object;
    EXPECT_EQ(device.queryTo(object), S_OK);
    EXPECT_EQ(device2->GetSystemPowerAction(), PowerActionNone);
    host->closeFile(file);
}

// A framework method the stand-in does not implement answers as an unsupported call
// would and is recorded, so that a test of the driver's life can say it made none.
TEST_F(Device, AnswersAndRecordsTheMethodsNoDriverHereIsExpectedToCall) {
    std::unique_ptr<FrameworkHost> host = startHost();
    ASSERT_TRUE(host);
    ComPtr<IWDFFile> file;
    ASSERT_EQ(host->createFile(file), S_OK);
    const ComPtr<IWDFDevice> device = deviceOf(file.get());
    ComPtr<IWDFDevice2> device2;
    ASSERT_EQ(device.queryTo(device2), S_OK);
    standin::clearUnexpectedFrameworkCalls();

    EXPECT_EQ(device->CreateSymbolicLink(L"\\DosDevices\\Torven"), E_NOTIMPL);
    EXPECT_EQ(device->GetPnpState(WdfPnpStateRemoved), WdfUseDefault);
    IWDFDriver* driver = reinterpret_cast<IWDFDriver*>(&host);
    device->GetDriver(&driver);
    EXPECT_EQ(driver, nullptr) << "an output the stand-in does not give is cleared";
    EXPECT_EQ(device2->StopIdle(FALSE), E_NOTIMPL);
    void* context = &host;
    EXPECT_EQ(file->RetrieveContext(&context), E_NOTIMPL);
    EXPECT_EQ(context, nullptr);
    // The device's lock is the framework's own, and really taken.
    device->AcquireLock();
    device->ReleaseLock();

    EXPECT_EQ(standin::unexpectedFrameworkCalls(),
              (std::vector<std::string>{"IWDFDevice::CreateSymbolicLink", "IWDFDevice::GetPnpState",
                                        "IWDFDevice::GetDriver", "IWDFDevice2::StopIdle",
                                        "IWDFObject::RetrieveContext"}));
    standin::clearUnexpectedFrameworkCalls();
    host->closeFile(file);
}

using RequestDeathTest = FrameworkTest;

TEST_F(RequestDeathTest, ASecondCompletionAbortsTheProcess) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(
        {
            std::unique_ptr<FrameworkHost> host = startHost();
            host->prepareHardware();
            ComPtr<IWDFFile> file;
            host->createFile(file);
            host->deviceIoControl(file.get(), fakedriver::completeTwice, nullptr, 0, nullptr, 0,
                                  nullptr);
        },
        "completed twice");
}

}  // namespace
