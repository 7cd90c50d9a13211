// A client's file object on the device.
#include "FrameworkObjects.h"

namespace standin::framework {

HRESULT File::create(const torven::ComPtr<Device>& device, torven::ComPtr<File>& file) {
    file.reset();
    torven::ComPtr<File> made(torven::newComObject<File>(device));
    if (!made) {
        return E_OUTOFMEMORY;
    }
    file = std::move(made);
    return S_OK;
}

void File::GetDevice(IWDFDevice** ppWdfDevice) {
    if (ppWdfDevice == nullptr) {
        return;
    }
    *ppWdfDevice = nullptr;
    torven::ComPtr<IWDFDevice>(device).copyTo(ppWdfDevice);
}

}  // namespace standin::framework
