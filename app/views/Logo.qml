import QtQuick
import Brimvaler.Views

// The application's mark, tinted with ink; callers give its height and opacity.
LogoImage {
    id: logo
    Accessible.role: Accessible.Graphic
    Accessible.name: logo.accessibleName
}
