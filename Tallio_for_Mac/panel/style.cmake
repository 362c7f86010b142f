# The panel's style and pixel drawings: palette, fonts (bundled as Qt resources), the card,
# button and switch pieces, the glyph table, provider logos, rings, bars and the tray image.
tallio_component(panel style
  SOURCES PanelStyle.cpp PanelStyle.h PixelPrimitives.cpp PixelPrimitives.h PixelGlyphTable.cpp ProviderLogos.cpp
          MenuBarImage.cpp
  HEADERS PixelGlyphs.h
  LINK tallio_model_core tallio_panel_dashboard Qt6::Gui Qt6::Widgets)
set_target_properties(tallio_panel_style PROPERTIES AUTOMOC ON)
qt_add_resources(tallio_panel_style panel_fonts
  PREFIX /fonts
  BASE ${PROJECT_SOURCE_DIR}/resources/fonts
  FILES ${PROJECT_SOURCE_DIR}/resources/fonts/SpaceGrotesk_400Regular.ttf
        ${PROJECT_SOURCE_DIR}/resources/fonts/SpaceGrotesk_500Medium.ttf
        ${PROJECT_SOURCE_DIR}/resources/fonts/SpaceGrotesk_700Bold.ttf
        ${PROJECT_SOURCE_DIR}/resources/fonts/SpaceMono_400Regular.ttf
        ${PROJECT_SOURCE_DIR}/resources/fonts/SpaceMono_700Bold.ttf)
